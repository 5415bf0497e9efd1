/*
 * Turns the fixed text of each pattern component into the form the URL parser would give it, so
 * that a literal in a pattern compares equal to the canonical caller URL. Each function returns
 * either the canonical text or an error message. Protocols are lower-cased and checked by
 * character class, and ports are reduced to a number without leading zeros. Host names go through
 * the URL parser's host routines, while user info, paths, search and hash are percent-encoded,
 * each with its own encode set.
 */
#include "context/url_pattern/canonicalise.hpp"
#include "context/url_pattern/url_parser.hpp"

#include <cstdint>

namespace quorel::context::url_pattern_impl {

// Scheme rule: a letter first, then letters, digits, '+', '-' or '.'. The whole value is
// lower-cased while it is checked, so "HTTP" becomes "http".
std::expected<std::string, std::string> canonicalise_protocol(std::string_view value) {
    if (!is_ascii_alpha(value[0])) return Error("invalid protocol '" + std::string(value) + "'");
    std::string out(value);
    for (char& c : out) {
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'))
            return Error("invalid protocol '" + std::string(value) + "'");
        c = to_lower(c);
    }
    return out;
}

std::expected<std::string, std::string> canonicalise_userinfo(std::string_view value) {
    return percent_encode(value, EncodeSet::userinfo);
}

std::expected<std::string, std::string> canonicalise_hostname(std::string_view value) {
    if (std::ranges::any_of(value, is_forbidden_host_char)) return Error("forbidden character in host name pattern");
    auto host = parse_special_host(value, HostMode::pattern);
    if (!host) return Error("invalid host name pattern: " + host.error());
    return host;
}

std::expected<std::string, std::string> canonicalise_opaque_hostname(std::string_view value) {
    auto host = parse_opaque_host(value);
    if (!host) return Error("invalid host name pattern: " + host.error());
    return host;
}

std::expected<std::string, std::string> canonicalise_ipv6_hostname(std::string_view value) {
    std::string out;
    for (const char c : value) {
        // Only hex digits, brackets and colons are accepted, and each is lower-cased, so
        // "[::FFFF:1]" becomes "[::ffff:1]".
        if (!(is_ascii_hex(c) || c == '[' || c == ']' || c == ':')) return Error("invalid IPv6 host name pattern");
        out += to_lower(c);
    }
    return out;
}

std::expected<std::string, std::string> canonicalise_port(std::string_view value) {
    if (!std::ranges::all_of(value, is_ascii_digit)) return Error("invalid port '" + std::string(value) + "'");
    std::uint32_t port = 0;
    for (const char c : value) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // The check runs after each digit, so a long run of digits is refused before the 32-bit
        // value could wrap.
        if (port > 65535) return Error("port out of range '" + std::string(value) + "'");
    }
    // Already canonical when there is no leading zero: keep the text, no number formatting.
    if (value.size() == 1 || (!value.empty() && value[0] != '0')) return std::string(value);
    // Reached with a leading zero, as in "0080", which is formatted back as "80".
    return std::to_string(port);
}

std::expected<std::string, std::string> canonicalise_pathname(std::string_view value) {
    // Nothing to encode and no dot-segment: the text is already canonical.
    const bool plain = std::ranges::none_of(value, [](char c) {
        return in_encode_set(static_cast<unsigned char>(c), EncodeSet::path) || c == '\\' || c == '.' || c == '%';
    });
    if (plain) return std::string(value);
    // A fragment that does not start at a slash is parsed behind a dummy segment, so that
    // dots at its start are not taken for dot-segments.
    const bool leading_slash = value.front() == '/';
    // The leading slash is stripped before serialising. Without one, a '-' is glued in front, so
    // the first segment cannot be a lone dot or double dot.
    std::string modified = leading_slash ? std::string(value.substr(1)) : "-" + std::string(value);
    std::string result = serialise_path(modified, true, false);
    // Drops the two characters that the dummy segment adds at the front of the serialised result.
    if (!leading_slash) result.erase(0, 2);
    return result;
}

std::expected<std::string, std::string> canonicalise_opaque_pathname(std::string_view value) {
    return percent_encode(value, EncodeSet::c0_control);
}

std::expected<std::string, std::string> canonicalise_search(std::string_view value) {
    return percent_encode(value, EncodeSet::query);
}

std::expected<std::string, std::string> canonicalise_hash(std::string_view value) {
    return percent_encode(value, EncodeSet::fragment);
}

bool is_ipv6_hostname_pattern(std::string_view s) {
    if (s.size() < 2) return false;
    // '{' opens a group and '\\' escapes a character, so "{[" and "\\[" still put a bracket first
    // in the host text.
    return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}
}  // namespace quorel::context::url_pattern_impl
