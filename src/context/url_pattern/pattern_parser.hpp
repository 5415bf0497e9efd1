#pragma once
// The pattern parser: one component's pattern text as a list of parts, and the two texts
// generated from that list (the canonical pattern string and the regular expression).
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::context::url_pattern_impl {

enum class PartType : std::uint8_t { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class Modifier : std::uint8_t { none, optional, zero_or_more, one_or_more };

struct Part {
    PartType type;
    Modifier modifier;
    std::string value;  // fixed text, or the regexp of a regexp part
    std::string name;
    std::string prefix;
    std::string suffix;
};

struct Options {
    char delimiter = 0;  // 0: none
    char prefix = 0;     // 0: none
};
inline constexpr Options default_options{};
inline constexpr Options hostname_options{'.', 0};
inline constexpr Options pathname_options{'/', '/'};

// Canonicalises a run of fixed text of one component.
using Encoder = std::expected<std::string, std::string> (*)(std::string_view);

// Called per byte: defined here so that other stages inline it, and read from a table.
inline constexpr auto pattern_syntax_table = [] {
    std::array<bool, 256> table{};
    for (const char c : {'+', '*', '?', ':', '{', '}', '(', ')', '\\'}) table[static_cast<unsigned char>(c)] = true;
    return table;
}();
inline bool is_pattern_syntax(char c) { return pattern_syntax_table[static_cast<unsigned char>(c)]; }
inline bool has_pattern_syntax(std::string_view s) { return std::ranges::any_of(s, is_pattern_syntax); }
std::string escape_pattern_string(std::string_view s);

std::expected<std::vector<Part>, std::string> parse_pattern(std::string_view input, Options options, Encoder encoder);
std::string generate_pattern_string(std::span<const Part> parts, Options options);
std::string generate_regexp(const std::vector<Part>& parts, Options options);

}  // namespace quorel::context::url_pattern_impl
