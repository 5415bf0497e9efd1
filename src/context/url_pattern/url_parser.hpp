#pragma once
// The parts of the URL parser that caller URLs and pattern texts share: character classes,
// percent-encoding, hosts and paths.
#include "context/url_pattern.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorel::context::url_pattern_impl {

using Error = std::unexpected<std::string>;

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : to_lower(c) - 'a' + 10; }

inline std::size_t index_of(UrlComponent c) { return static_cast<std::size_t>(c); }

enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };
bool in_encode_set(unsigned char b, EncodeSet set);
void percent_encode_into(std::string& out, std::string_view s, EncodeSet set);
std::string percent_encode(std::string_view s, EncodeSet set);

// Called per byte: defined here so that other stages inline it, and read from a table.
inline constexpr auto forbidden_host_table = [] {
    std::array<bool, 256> table{};
    for (const char c : {'\0', '\t', '\n', '\r', ' ', '#', '/', ':', '<', '>', '?', '@', '[', '\\', ']', '^', '|'})
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();
inline bool is_forbidden_host_char(char c) { return forbidden_host_table[static_cast<unsigned char>(c)]; }

enum class HostMode : std::uint8_t { caller_url, pattern };
// A special scheme's host: IPv6, IPv4, or an ASCII domain. Non-ASCII domains need IDNA,
// which this parser does not do: they fail rather than match wrongly.
std::expected<std::string, std::string> parse_special_host(std::string_view input, HostMode mode);
std::expected<std::string, std::string> parse_opaque_host(std::string_view input);

struct SpecialScheme {
    std::string_view name;
    std::string_view default_port;  // empty for file
};
inline constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"ftp", "21"}, {"file", ""}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"},
}};
const SpecialScheme* find_special(std::string_view scheme);

// Path state of the URL parser over a whole path: segments split at '/' (and '\' for special
// schemes), percent-encoded, dot-segments resolved. `input` starts after the leading separator.
std::string serialise_path(std::string_view input, bool special, bool file);

}  // namespace quorel::context::url_pattern_impl
