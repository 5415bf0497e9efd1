#pragma once
// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD].
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorel::context {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // dot-separated identifiers, empty when none
    std::string build;        // dot-separated identifiers, empty when none

    bool operator==(const SemVer&) const = default;
};

struct SemVerError {
    std::size_t position;  // byte offset in the text
    std::string message;
    std::string to_string() const;  // "<message> at position <n>"
};

std::expected<SemVer, SemVerError> parse_semver(std::string_view text);
std::string to_string(const SemVer& version);

}  // namespace quorel::context
