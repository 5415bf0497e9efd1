#include "context/url_pattern.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

namespace quorel::context {

namespace {

// Limits that keep hostile input cheap: a caller URL or a pattern beyond them is refused
// outright, and std::regex (recursive in libstdc++) never sees long or deeply nested input.
constexpr std::size_t max_url_length = 64 * 1024;
constexpr std::size_t max_pattern_length = 8 * 1024;
constexpr std::size_t max_regex_length = 4 * 1024;
constexpr std::size_t max_regex_input_length = 2 * 1024;
constexpr int max_regexp_nesting = 8;

using Error = std::unexpected<std::string>;

// ---- characters ------------------------------------------------------------------------

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return to_lower(c) - 'a' + 10;
}

bool is_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- percent-encoding ------------------------------------------------------------------

enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::special_query:
            if (b == '\'') return true;
            [[fallthrough]];
        case EncodeSet::query:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case EncodeSet::userinfo:
            if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|') return true;
            [[fallthrough]];
        case EncodeSet::path:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '^' || b == '`' ||
                   b == '{' || b == '}';
    }
    return false;
}

void percent_encode_into(std::string& out, std::string_view s, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (in_encode_set(b, set)) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += c;
        }
    }
}

std::string percent_encode(std::string_view s, EncodeSet set) {
    std::string out;
    out.reserve(s.size());
    percent_encode_into(out, s, set);
    return out;
}

std::string percent_decode(std::string_view s) {
    if (s.find('%') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- hosts -------------------------------------------------------------------------------

bool is_forbidden_host_char(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. Values beyond 32 bits saturate (and fail later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        int digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                        std::uint64_t{1} << 40);
    }
    return value;
}

bool ends_in_a_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') {
        if (host.size() == 1) return false;
        host.remove_suffix(1);
    }
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    const auto fail = [] { return Error("invalid IPv4 address"); };
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        if (count == 4) return fail();
        auto n = parse_ipv4_number(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!n) return fail();
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return fail();
    }
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return fail();
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
    const auto fail = [] { return Error("invalid IPv6 address"); };
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto end = [&](std::size_t i) { return i >= input.size(); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail();
        p += 2;
        compress = ++piece;
    }
    while (!end(p)) {
        if (piece == 8) return fail();
        if (at(p) == ':') {
            if (compress) return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !end(p) && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p, ++length;
        }
        if (at(p) == '.' && !end(p)) {
            if (length == 0) return fail();
            p -= length;
            if (piece > 6) return fail();
            int numbers_seen = 0;
            while (!end(p)) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail();
                    }
                }
                if (end(p) || !is_ascii_digit(at(p))) return fail();
                while (!end(p) && is_ascii_digit(at(p))) {
                    const auto digit = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = digit;
                    } else if (*v4 == 0) {
                        return fail();
                    } else {
                        v4 = *v4 * 10 + digit;
                    }
                    if (*v4 > 255) return fail();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail();
            break;
        }
        if (!end(p) && at(p) == ':') {
            ++p;
            if (end(p)) return fail();
        } else if (!end(p)) {
            return fail();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece, --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }

    // Serialise, compressing the first longest run of two or more zero pieces.
    std::optional<std::size_t> zero_start;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            zero_start = i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (zero_start == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (address[i] >> shift) & 0xFu;
            if (leading && nibble == 0 && shift > 0) continue;
            leading = false;
            out += hex[nibble];
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

enum class HostMode : std::uint8_t { caller_url, pattern };

// A special scheme's host: IPv6, IPv4, or an ASCII domain. Non-ASCII domains need IDNA,
// which this parser does not do: they fail rather than match wrongly.
std::expected<std::string, std::string> parse_special_host(std::string_view input, HostMode mode) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Error("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string domain = percent_decode(input);
    if (!is_ascii(domain)) return Error("non-ASCII host names are not supported");
    std::ranges::transform(domain, domain.begin(), to_lower);
    if (domain.empty()) return Error("empty host");
    if (std::ranges::any_of(domain, is_forbidden_domain_char)) return Error("forbidden character in host");
    if (mode == HostMode::pattern) {
        for (std::size_t at = domain.find("xn--"); at != std::string::npos; at = domain.find("xn--", at + 1)) {
            if (at == 0 || domain[at - 1] == '.') return Error("IDNA (xn--) host labels are not supported");
        }
    }
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Error("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (std::ranges::any_of(input, is_forbidden_host_char)) return Error("forbidden character in host");
    return percent_encode(input, EncodeSet::c0_control);
}

// ---- schemes and paths -----------------------------------------------------------------

struct SpecialScheme {
    std::string_view name;
    std::string_view default_port;  // empty for file
};
constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"ftp", "21"}, {"file", ""}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"},
}};

const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : special_schemes) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    const auto eq = [](std::string_view a, std::string_view lower) {
        return a.size() == lower.size() && std::ranges::equal(a, lower, [](char x, char y) { return to_lower(x) == y; });
    };
    return eq(s, ".%2e") || eq(s, "%2e.") || eq(s, "%2e%2e");
}

bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && to_lower(s[2]) == 'e');
}

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':'; }

// Path state of the URL parser over a whole path: segments split at '/' (and '\' for special
// schemes), percent-encoded, dot-segments resolved. `input` starts after the leading separator.
std::string serialise_path(std::string_view input, bool special, bool file) {
    std::vector<std::string> segments;
    std::string buffer;
    for (std::size_t i = 0;; ++i) {
        const bool at_end = i == input.size();
        const char c = at_end ? '\0' : input[i];
        const bool separator = !at_end && (c == '/' || (special && c == '\\'));
        if (!at_end && !separator) {
            percent_encode_into(buffer, input.substr(i, 1), EncodeSet::path);
            continue;
        }
        if (is_double_dot(buffer)) {
            if (!segments.empty() && !(file && segments.size() == 1 && is_drive_letter(segments[0]))) segments.pop_back();
            if (!separator) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (!separator) segments.emplace_back();
        } else {
            segments.push_back(std::move(buffer));
        }
        buffer.clear();
        if (at_end) break;
    }
    std::string out;
    for (const auto& segment : segments) {
        out += '/';
        out += segment;
    }
    return out;
}

// ---- components ------------------------------------------------------------------------

std::size_t index_of(UrlComponent c) { return static_cast<std::size_t>(c); }

}  // namespace

// ---- caller URLs -------------------------------------------------------------------------

std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
    if (raw.size() > max_url_length) return Error("URL is longer than " + std::to_string(max_url_length) + " bytes");
    if (!utf8::is_valid(raw)) return Error("URL is not valid UTF-8");

    // A serialised URL never holds a raw control character; one that does is not a page
    // address we could have been given honestly, so it is refused rather than cleaned up.
    if (std::ranges::any_of(raw, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return Error("URL contains a control character");
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
    std::string_view input = raw;

    ParsedUrl url;
    auto& part = url.components;

    // scheme
    std::size_t i = 0;
    if (input.empty() || !is_ascii_alpha(input[0])) return Error("URL has no scheme");
    while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i == input.size() || input[i] != ':') return Error("URL has no scheme");
    std::string scheme(input.substr(0, i));
    std::ranges::transform(scheme, scheme.begin(), to_lower);
    input.remove_prefix(i + 1);
    const SpecialScheme* special = find_special(scheme);
    const bool file = special && special->name == "file";

    // fragment and query come off the end first; neither can hold the other's delimiter.
    std::optional<std::string_view> fragment;
    std::optional<std::string_view> query;
    if (const auto hash = input.find('#'); hash != std::string_view::npos) {
        fragment = input.substr(hash + 1);
        input = input.substr(0, hash);
    }
    if (const auto q = input.find('?'); q != std::string_view::npos) {
        query = input.substr(q + 1);
        input = input.substr(0, q);
    }

    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::optional<std::string> host;
    std::string path;

    bool has_authority = false;
    if (special && !file) {
        while (!input.empty() && is_slash(input.front())) input.remove_prefix(1);
        has_authority = true;
    } else if (input.size() >= 2 && is_slash(input[0]) && is_slash(input[1])) {
        input.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < input.size() && !is_slash(input[end])) ++end;
        std::string_view authority = input.substr(0, end);
        input.remove_prefix(end);

        if (file) {
            if (is_drive_letter(authority) || (authority.size() == 2 && is_ascii_alpha(authority[0]) && authority[1] == '|'))
                return Error("file URLs with drive letters are not supported");
            if (!authority.empty()) {
                auto h = parse_special_host(authority, HostMode::caller_url);
                if (!h) return Error(h.error());
                host = *h == "localhost" ? std::string() : std::move(*h);
            } else {
                host = std::string();
            }
        } else {
            const auto at = authority.rfind('@');
            if (at != std::string_view::npos) {
                const std::string_view userinfo = authority.substr(0, at);
                const auto colon = userinfo.find(':');
                part[index_of(UrlComponent::username)] = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
                if (colon != std::string_view::npos)
                    part[index_of(UrlComponent::password)] = percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
                authority.remove_prefix(at + 1);
            }
            // The port starts at the first ':' outside brackets.
            std::string_view host_text = authority;
            std::optional<std::string_view> port_text;
            bool in_brackets = false;
            for (std::size_t k = 0; k < authority.size(); ++k) {
                if (authority[k] == '[') in_brackets = true;
                if (authority[k] == ']') in_brackets = false;
                if (authority[k] == ':' && !in_brackets) {
                    host_text = authority.substr(0, k);
                    port_text = authority.substr(k + 1);
                    break;
                }
            }
            if (special && host_text.empty()) return Error("URL has an empty host");
            if (host_text.empty() && (port_text || at != std::string_view::npos)) return Error("URL has an empty host");
            auto h = special ? parse_special_host(host_text, HostMode::caller_url) : parse_opaque_host(host_text);
            if (!h) return Error(h.error());
            host = std::move(*h);
            if (port_text && !port_text->empty()) {
                if (!std::ranges::all_of(*port_text, is_ascii_digit)) return Error("URL has an invalid port");
                std::uint32_t port = 0;
                for (const char c : *port_text) {
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    if (port > 65535) return Error("URL has an invalid port");
                }
                std::string port_string = std::to_string(port);
                if (!(special && special->default_port == port_string))
                    part[index_of(UrlComponent::port)] = std::move(port_string);
            }
        }
    } else if (file) {
        host = std::string();
    }

    if (special) {
        // Path start: one separator is implied.
        if (!input.empty() && is_slash(input.front())) input.remove_prefix(1);
        path = serialise_path(input, true, file);
    } else if (!input.empty() && input.front() == '/') {
        path = serialise_path(input.substr(1), false, false);
    } else if (!has_authority) {
        path = percent_encode(input, EncodeSet::c0_control);  // opaque path
    } else {
        path.clear();  // authority with an empty path
    }

    part[index_of(UrlComponent::protocol)] = std::move(scheme);
    part[index_of(UrlComponent::hostname)] = host ? std::move(*host) : std::string();
    part[index_of(UrlComponent::pathname)] = std::move(path);
    if (query) part[index_of(UrlComponent::search)] = percent_encode(*query, special ? EncodeSet::special_query : EncodeSet::query);
    if (fragment) part[index_of(UrlComponent::hash)] = percent_encode(*fragment, EncodeSet::fragment);
    return url;
}

// ---- patterns ----------------------------------------------------------------------------

namespace {

// Tokens of a pattern; every value is a slice of the input.
enum class TokenType : std::uint8_t { open, close, regexp, name, character, escaped_character, other_modifier,
                                      asterisk, end, invalid_character };

struct Token {
    TokenType type;
    std::size_t index;  // position in the input
    std::string_view value;
};

enum class TokenizePolicy : std::uint8_t { strict, lenient };

bool is_name_char(char c, bool first) {
    if (is_ascii_alpha(c) || c == '$' || c == '_') return true;
    return !first && is_ascii_digit(c);
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view input, TokenizePolicy policy) {
    std::vector<Token> tokens;
    tokens.reserve(input.size() + 1);
    std::size_t index = 0;
    // A failed construct: fatal when strict, one invalid-character token when lenient.
    const auto tokenizing_error = [&](std::size_t next, std::size_t value_pos,
                                      std::string message) -> std::optional<std::string> {
        if (policy == TokenizePolicy::strict) return message + " at " + std::to_string(value_pos);
        tokens.push_back({TokenType::invalid_character, index, input.substr(value_pos, next - value_pos)});
        index = next;
        return std::nullopt;
    };
    const auto add = [&](TokenType type, std::size_t next, std::size_t value_pos, std::size_t value_length) {
        tokens.push_back({type, index, input.substr(value_pos, value_length)});
        index = next;
    };
    const auto char_length = [&](std::size_t at) { return utf8::decode(input, at).length; };

    while (index < input.size()) {
        const char c = input[index];
        const std::size_t length = char_length(index);
        if (length == 0) return Error("invalid UTF-8 at " + std::to_string(index));
        const std::size_t next = index + length;
        switch (c) {
            case '*': add(TokenType::asterisk, next, index, 1); continue;
            case '+': case '?': add(TokenType::other_modifier, next, index, 1); continue;
            case '{': add(TokenType::open, next, index, 1); continue;
            case '}': add(TokenType::close, next, index, 1); continue;
            case '\\': {
                if (next == input.size()) {
                    if (auto e = tokenizing_error(next, index, "trailing backslash")) return Error(*e);
                    continue;
                }
                const std::size_t escaped_length = char_length(next);
                if (escaped_length == 0) return Error("invalid UTF-8 at " + std::to_string(next));
                add(TokenType::escaped_character, next + escaped_length, next, escaped_length);
                continue;
            }
            case ':': {
                std::size_t position = next;
                while (position < input.size()) {
                    if (static_cast<unsigned char>(input[position]) >= 0x80)
                        return Error("non-ASCII group names are not supported at " + std::to_string(position));
                    if (!is_name_char(input[position], position == next)) break;
                    ++position;
                }
                if (position == next) {
                    if (auto e = tokenizing_error(next, index, "missing group name")) return Error(*e);
                    continue;
                }
                add(TokenType::name, position, next, position - next);
                continue;
            }
            case '(': {
                int depth = 1;
                std::size_t position = next;
                const std::size_t start = position;
                std::optional<std::string> error;
                while (position < input.size()) {
                    const char r = input[position];
                    if (static_cast<unsigned char>(r) >= 0x80) {
                        error = "non-ASCII character in regexp group";
                        break;
                    }
                    if (position == start && r == '?') {
                        error = "regexp group must not start with '?'";
                        break;
                    }
                    if (r == '\\') {
                        if (position + 1 == input.size()) {
                            error = "trailing backslash in regexp group";
                            break;
                        }
                        if (static_cast<unsigned char>(input[position + 1]) >= 0x80) {
                            error = "non-ASCII character in regexp group";
                            break;
                        }
                        position += 2;
                        continue;
                    }
                    if (r == ')') {
                        if (--depth == 0) {
                            ++position;
                            break;
                        }
                    } else if (r == '(') {
                        if (++depth > max_regexp_nesting) {
                            error = "regexp group nested too deeply";
                            break;
                        }
                        if (position + 1 == input.size() || input[position + 1] != '?') {
                            error = "nested regexp groups must be non-capturing";
                            break;
                        }
                    }
                    ++position;
                }
                if (!error && depth != 0) error = "unbalanced regexp group";
                if (!error && position - start - 1 == 0) error = "empty regexp group";
                if (error) {
                    if (auto e = tokenizing_error(next, index, *error)) return Error(*e);
                    continue;
                }
                add(TokenType::regexp, position, start, position - start - 1);
                continue;
            }
            default:
                add(TokenType::character, next, index, length);
                continue;
        }
    }
    tokens.push_back({TokenType::end, index, {}});
    return tokens;
}

// ---- pattern-string parser ---------------------------------------------------------------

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
constexpr Options default_options{};
constexpr Options hostname_options{'.', 0};
constexpr Options pathname_options{'/', '/'};

using Encoder = std::expected<std::string, std::string> (*)(std::string_view);

bool is_pattern_syntax(char c) {
    switch (c) {
        case '+': case '*': case '?': case ':': case '{': case '}': case '(': case ')': case '\\':
            return true;
        default:
            return false;
    }
}

bool is_regexp_syntax(char c) {
    switch (c) {
        case '.': case '+': case '*': case '?': case '^': case '$': case '{': case '}': case '(': case ')':
        case '[': case ']': case '|': case '/': case '\\':
            return true;
        default:
            return false;
    }
}

// A backslash before every character that the given syntax would read as its own.
std::string escape_syntax(std::string_view s, bool (*is_syntax)(char)) {
    std::string out;
    for (const char c : s) {
        if (is_syntax(c)) out += '\\';
        out += c;
    }
    return out;
}

std::string escape_regexp_string(std::string_view s) { return escape_syntax(s, is_regexp_syntax); }
std::string escape_pattern_string(std::string_view s) { return escape_syntax(s, is_pattern_syntax); }

bool has_pattern_syntax(std::string_view s) { return std::ranges::any_of(s, is_pattern_syntax); }

std::string segment_wildcard_regexp(Options options) {
    // std::regex has no "[^]": any character when there is no delimiter.
    if (options.delimiter == 0) return "[\\s\\S]+?";
    return "[^" + escape_regexp_string(std::string_view(&options.delimiter, 1)) + "]+?";
}

class PatternParser {
public:
    PatternParser(std::string_view input, Options options, Encoder encoder)
        : input_(input), options_(options), encode_(encoder) {}

    std::expected<std::vector<Part>, std::string> run() {
        auto tokens = tokenize(input_, TokenizePolicy::strict);
        if (!tokens) return Error(std::move(tokens.error()));
        tokens_ = std::move(*tokens);
        while (index_ < tokens_.size()) {
            const Token* char_token = try_consume(TokenType::character);
            const Token* name_token = try_consume(TokenType::name);
            const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            if (name_token || regexp_or_wildcard) {
                std::string_view prefix;
                if (char_token) prefix = char_token->value;
                if (!prefix.empty() && !(prefix.size() == 1 && prefix[0] == options_.prefix)) {
                    pending_.append(prefix);
                    prefix = {};
                }
                if (!flush_pending()) return Error(std::move(error_));
                const Token* modifier = try_consume_modifier();
                if (!add_part(prefix, name_token, regexp_or_wildcard, {}, modifier)) return Error(std::move(error_));
                continue;
            }
            const Token* fixed = char_token ? char_token : try_consume(TokenType::escaped_character);
            if (fixed) {
                pending_.append(fixed->value);
                continue;
            }
            if (try_consume(TokenType::open)) {
                const std::string prefix = consume_text();
                name_token = try_consume(TokenType::name);
                regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
                const std::string suffix = consume_text();
                if (!try_consume(TokenType::close)) return Error("expected '}' at " + std::to_string(current_index()));
                const Token* modifier = try_consume_modifier();
                if (!add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier)) return Error(std::move(error_));
                continue;
            }
            if (!flush_pending()) return Error(std::move(error_));
            if (!try_consume(TokenType::end)) return Error("unexpected character at " + std::to_string(current_index()));
        }
        return std::move(parts_);
    }

private:
    std::size_t current_index() const { return index_ < tokens_.size() ? tokens_[index_].index : input_.size(); }

    const Token* try_consume(TokenType type) {
        if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
        return &tokens_[index_++];
    }
    const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
        const Token* token = try_consume(TokenType::regexp);
        if (!name_token && !token) token = try_consume(TokenType::asterisk);
        return token;
    }
    const Token* try_consume_modifier() {
        const Token* token = try_consume(TokenType::other_modifier);
        return token ? token : try_consume(TokenType::asterisk);
    }
    std::string consume_text() {
        std::string result;
        while (true) {
            const Token* token = try_consume(TokenType::character);
            if (!token) token = try_consume(TokenType::escaped_character);
            if (!token) return result;
            result.append(token->value);
        }
    }

    bool encode(std::string_view text, std::string& out) {
        if (text.empty()) {
            out.clear();
            return true;
        }
        auto encoded = encode_(text);
        if (!encoded) {
            error_ = std::move(encoded.error());
            return false;
        }
        out = std::move(*encoded);
        return true;
    }

    bool flush_pending() {
        if (pending_.empty()) return true;
        Part part{PartType::fixed_text, Modifier::none, {}, {}, {}, {}};
        if (!encode(pending_, part.value)) return false;
        pending_.clear();
        parts_.push_back(std::move(part));
        return true;
    }

    bool add_part(std::string_view prefix, const Token* name_token, const Token* regexp_or_wildcard,
                  std::string_view suffix, const Token* modifier_token) {
        Modifier modifier = Modifier::none;
        if (modifier_token) {
            modifier = modifier_token->value == "?" ? Modifier::optional
                       : modifier_token->value == "*" ? Modifier::zero_or_more
                                                      : Modifier::one_or_more;
        }
        if (!name_token && !regexp_or_wildcard && modifier == Modifier::none) {
            pending_.append(prefix);
            return true;
        }
        if (!flush_pending()) return false;
        if (!name_token && !regexp_or_wildcard) {
            if (prefix.empty()) return true;
            Part part{PartType::fixed_text, modifier, {}, {}, {}, {}};
            if (!encode(prefix, part.value)) return false;
            parts_.push_back(std::move(part));
            return true;
        }
        Part part{PartType::regexp, modifier, {}, {}, {}, {}};
        if (!regexp_or_wildcard) {
            part.type = PartType::segment_wildcard;
        } else if (regexp_or_wildcard->type == TokenType::asterisk) {
            part.type = PartType::full_wildcard;
        } else if (regexp_or_wildcard->value == segment_wildcard_regexp(options_) ||
                   (options_.delimiter == 0 && regexp_or_wildcard->value == "[^]+?")) {
            part.type = PartType::segment_wildcard;
        } else if (regexp_or_wildcard->value == ".*") {
            part.type = PartType::full_wildcard;
        } else {
            part.value = std::string(regexp_or_wildcard->value);
        }
        if (name_token) {
            part.name = std::string(name_token->value);
        } else {
            part.name = std::to_string(next_numeric_name_++);
        }
        for (const auto& existing : parts_) {
            if (existing.name == part.name && existing.type != PartType::fixed_text) {
                error_ = "duplicate group name '" + part.name + "'";
                return false;
            }
        }
        if (!encode(prefix, part.prefix) || !encode(suffix, part.suffix)) return false;
        parts_.push_back(std::move(part));
        return true;
    }

    std::string_view input_;
    Options options_;
    Encoder encode_;
    std::vector<Token> tokens_;
    std::size_t index_ = 0;
    std::vector<Part> parts_;
    std::string pending_;
    std::string error_;
    int next_numeric_name_ = 0;
};

const char* modifier_string(Modifier m) {
    switch (m) {
        case Modifier::optional: return "?";
        case Modifier::zero_or_more: return "*";
        case Modifier::one_or_more: return "+";
        case Modifier::none: break;
    }
    return "";
}

bool is_name_start_of_text(std::string_view s) { return !s.empty() && is_name_char(s[0], false); }

std::string generate_pattern_string(const std::vector<Part>& parts, Options options) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
        const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
        if (part.type == PartType::fixed_text) {
            if (part.modifier == Modifier::none) {
                result += escape_pattern_string(part.value);
            } else {
                result += '{';
                result += escape_pattern_string(part.value);
                result += '}';
                result += modifier_string(part.modifier);
            }
            continue;
        }
        const bool custom_name = !is_ascii_digit(part.name[0]);
        const bool prefix_is_option = part.prefix.size() == 1 && part.prefix[0] == options.prefix;
        bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && !prefix_is_option);
        if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard && part.modifier == Modifier::none &&
            next && next->prefix.empty() && next->suffix.empty()) {
            if (next->type == PartType::fixed_text) {
                needs_grouping = is_name_start_of_text(next->value);
            } else {
                needs_grouping = is_ascii_digit(next->name[0]);
            }
        }
        if (!needs_grouping && part.prefix.empty() && previous && previous->type == PartType::fixed_text &&
            !previous->value.empty() && options.prefix != 0 && previous->value.back() == options.prefix)
            needs_grouping = true;
        if (needs_grouping) result += '{';
        result += escape_pattern_string(part.prefix);
        if (custom_name) {
            result += ':';
            result += part.name;
        }
        if (part.type == PartType::regexp) {
            result += '(' + part.value + ')';
        } else if (part.type == PartType::segment_wildcard && !custom_name) {
            result += '(' + segment_wildcard_regexp(options) + ')';
        } else if (part.type == PartType::full_wildcard) {
            if (!custom_name && (!previous || previous->type == PartType::fixed_text || previous->modifier != Modifier::none ||
                                 needs_grouping || !part.prefix.empty())) {
                result += '*';
            } else {
                result += "(.*)";
            }
        }
        if (part.type == PartType::segment_wildcard && custom_name && is_name_start_of_text(part.suffix)) result += '\\';
        result += escape_pattern_string(part.suffix);
        if (needs_grouping) result += '}';
        result += modifier_string(part.modifier);
    }
    return result;
}

std::string generate_regexp(const std::vector<Part>& parts, Options options) {
    std::string result = "^";
    for (const Part& part : parts) {
        if (part.type == PartType::fixed_text) {
            if (part.modifier == Modifier::none) {
                result += escape_regexp_string(part.value);
            } else {
                result += "(?:" + escape_regexp_string(part.value) + ")" + modifier_string(part.modifier);
            }
            continue;
        }
        std::string value = part.value;
        if (part.type == PartType::segment_wildcard) value = segment_wildcard_regexp(options);
        if (part.type == PartType::full_wildcard) value = "[\\s\\S]*";
        if (part.prefix.empty() && part.suffix.empty()) {
            if (part.modifier == Modifier::none || part.modifier == Modifier::optional) {
                result += "(" + value + ")" + modifier_string(part.modifier);
            } else {
                result += "((?:" + value + ")" + modifier_string(part.modifier) + ")";
            }
            continue;
        }
        const std::string prefix = escape_regexp_string(part.prefix);
        const std::string suffix = escape_regexp_string(part.suffix);
        if (part.modifier == Modifier::none || part.modifier == Modifier::optional) {
            result += "(?:" + prefix + "(" + value + ")" + suffix + ")" + modifier_string(part.modifier);
            continue;
        }
        result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" + suffix + ")";
        if (part.modifier == Modifier::zero_or_more) result += '?';
    }
    result += '$';
    return result;
}

// ---- compiled components -----------------------------------------------------------------

// A run of fixed text, or a wildcard: full (any text) or segment (one or more characters
// other than the delimiter).
struct Piece {
    enum class Kind : std::uint8_t { text, full, segment } kind;
    std::string text;
};

struct Component {
    enum class Kind : std::uint8_t { any, literal, pieces, regex } kind = Kind::any;
    bool literal_is_pattern_string = false;  // saves a copy when escaping changed nothing
    char delimiter = 0;
    std::string pattern_string;
    std::string literal;
    std::vector<Piece> pieces;
    std::unique_ptr<std::regex> regex;

    const std::string& literal_text() const { return literal_is_pattern_string ? pattern_string : literal; }

    bool matches(std::string_view value) const;
};

bool segment_ok(std::string_view s, char delimiter) {
    return !s.empty() && (delimiter == 0 || s.find(delimiter) == std::string_view::npos);
}

// Whole-text match of fixed texts and wildcards. The anchored ends are compared directly;
// what lies between is walked as a set of reachable positions, O(text × pieces).
bool match_pieces(const std::vector<Piece>& all, char delimiter, std::string_view s) {
    std::size_t first = 0;
    std::size_t last = all.size();
    if (first < last && all[first].kind == Piece::Kind::text) {
        if (!s.starts_with(all[first].text)) return false;
        s.remove_prefix(all[first].text.size());
        ++first;
    }
    if (first < last && all[last - 1].kind == Piece::Kind::text) {
        if (!s.ends_with(all[last - 1].text)) return false;
        s.remove_suffix(all[last - 1].text.size());
        --last;
    }
    if (first == last) return s.empty();
    if (last - first == 1) {
        return all[first].kind == Piece::Kind::full || segment_ok(s, delimiter);
    }
    std::vector<std::uint8_t> reach(s.size() + 1, 0);
    std::vector<std::uint8_t> next(s.size() + 1, 0);
    reach[0] = 1;
    for (std::size_t k = first; k < last; ++k) {
        const Piece& piece = all[k];
        std::ranges::fill(next, 0);
        bool any = false;
        switch (piece.kind) {
            case Piece::Kind::text: {
                const std::size_t n = piece.text.size();
                for (std::size_t p = 0; p + n <= s.size(); ++p) {
                    if (reach[p] && s.compare(p, n, piece.text) == 0) next[p + n] = 1, any = true;
                }
                break;
            }
            case Piece::Kind::full: {
                bool on = false;
                for (std::size_t p = 0; p <= s.size(); ++p) {
                    on = on || reach[p];
                    if (on) next[p] = 1, any = true;
                }
                break;
            }
            case Piece::Kind::segment: {
                bool on = false;
                for (std::size_t p = 0; p < s.size(); ++p) {
                    on = on || reach[p];
                    if (on && (delimiter == 0 || s[p] != delimiter)) {
                        next[p + 1] = 1, any = true;
                    } else {
                        on = false;
                    }
                }
                break;
            }
        }
        if (!any) return false;
        std::swap(reach, next);
    }
    return reach[s.size()] != 0;
}

bool Component::matches(std::string_view value) const {
    switch (kind) {
        case Kind::any:
            return true;
        case Kind::literal:
            return value == literal_text();
        case Kind::pieces:
            return match_pieces(pieces, delimiter, value);
        case Kind::regex:
            if (value.size() > max_regex_input_length) return false;
            try {
                return std::regex_match(value.begin(), value.end(), *regex);
            } catch (const std::regex_error&) {
                return false;
            }
    }
    return false;
}

// "L*R" with no other syntax: the part list the parser would build, without tokenising.
std::expected<std::vector<Part>, std::string> single_wildcard_parts(std::string_view text, std::size_t star,
                                                                    Options options, Encoder encoder) {
    std::vector<Part> parts;
    parts.reserve(3);
    const auto encode = [&](std::string_view t, std::string& out) -> std::optional<std::string> {
        if (t.empty()) return std::nullopt;
        auto encoded = encoder(t);
        if (!encoded) return std::move(encoded.error());
        out = std::move(*encoded);
        return std::nullopt;
    };
    std::string_view before = text.substr(0, star);
    std::string_view prefix;
    if (!before.empty() && options.prefix != 0 && before.back() == options.prefix) {
        prefix = before.substr(before.size() - 1);
        before.remove_suffix(1);
    }
    if (!before.empty()) {
        auto& fixed = parts.emplace_back(Part{PartType::fixed_text, Modifier::none, {}, {}, {}, {}});
        if (auto e = encode(before, fixed.value)) return Error(std::move(*e));
    }
    auto& wildcard = parts.emplace_back(Part{PartType::full_wildcard, Modifier::none, {}, "0", {}, {}});
    if (auto e = encode(prefix, wildcard.prefix)) return Error(std::move(*e));
    if (star + 1 < text.size()) {
        auto& fixed = parts.emplace_back(Part{PartType::fixed_text, Modifier::none, {}, {}, {}, {}});
        if (auto e = encode(text.substr(star + 1), fixed.value)) return Error(std::move(*e));
    }
    return parts;
}

std::optional<std::string> compile_component(std::string_view text, Options options, Encoder encoder, Component& out) {
    // Fills a freshly made component in place.
    Component& component = out;
    if (text == "*") {
        component.pattern_string = "*";
        return std::nullopt;
    }
    const std::size_t syntax_count = static_cast<std::size_t>(std::ranges::count_if(text, is_pattern_syntax));
    if (syntax_count == 0) {
        // Fixed text only: one part, no parser needed.
        component.kind = Component::Kind::literal;
        if (!text.empty()) {
            auto encoded = encoder(text);
            if (!encoded) return std::move(encoded.error());
            component.literal = std::move(*encoded);
        }
        if (has_pattern_syntax(component.literal)) {
            component.pattern_string = escape_pattern_string(component.literal);
        } else {
            component.pattern_string = std::move(component.literal);
            component.literal_is_pattern_string = true;
        }
        return std::nullopt;
    }
    const std::size_t star = text.find('*');
    auto parts = syntax_count == 1 && star != std::string_view::npos
                     ? single_wildcard_parts(text, star, options, encoder)
                     : PatternParser(text, options, encoder).run();
    if (!parts) return std::move(parts.error());
    component.pattern_string = generate_pattern_string(*parts, options);
    component.delimiter = options.delimiter;

    const bool simple = std::ranges::all_of(*parts, [](const Part& p) {
        return p.modifier == Modifier::none && p.type != PartType::regexp;
    });
    if (simple) {
        component.pieces.reserve(parts->size() * 3);
        const auto add_text = [&](std::string_view t) {
            if (t.empty()) return;
            if (!component.pieces.empty() && component.pieces.back().kind == Piece::Kind::text) {
                component.pieces.back().text.append(t);
            } else {
                component.pieces.push_back({Piece::Kind::text, std::string(t)});
            }
        };
        for (const Part& p : *parts) {
            if (p.type == PartType::fixed_text) {
                add_text(p.value);
                continue;
            }
            add_text(p.prefix);
            component.pieces.push_back({p.type == PartType::full_wildcard ? Piece::Kind::full : Piece::Kind::segment, {}});
            add_text(p.suffix);
        }
        if (component.pieces.size() == 1 && component.pieces[0].kind == Piece::Kind::full) {
            component.kind = Component::Kind::any;
        } else if (component.pieces.empty() ||
                   (component.pieces.size() == 1 && component.pieces[0].kind == Piece::Kind::text)) {
            component.kind = Component::Kind::literal;
            if (!component.pieces.empty()) component.literal = std::move(component.pieces[0].text);
            component.pieces.clear();
        } else {
            component.kind = Component::Kind::pieces;
        }
        return std::nullopt;
    }

    const std::string regexp = generate_regexp(*parts, options);
    if (regexp.size() > max_regex_length) return "pattern is too complex";
    try {
        component.regex = std::make_unique<std::regex>(regexp, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        return "invalid regular expression " + regexp + ": " + e.what();
    }
    component.kind = Component::Kind::regex;
    return std::nullopt;
}

bool component_matches_special_scheme(const Component& protocol) {
    return std::ranges::any_of(special_schemes, [&](const SpecialScheme& s) { return protocol.matches(s.name); });
}

// ---- canonicalisation of fixed texts ---------------------------------------------------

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
        if (port > 65535) return Error("port out of range '" + std::string(value) + "'");
    }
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
    std::string modified = leading_slash ? std::string(value.substr(1)) : "-" + std::string(value);
    std::string result = serialise_path(modified, true, false);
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
    return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

// ---- constructor-string parser -------------------------------------------------------------

using ComponentStrings = std::array<std::optional<std::string_view>, url_component_count>;

class ConstructorParser {
public:
    explicit ConstructorParser(std::string_view input) : input_(input) {}

    std::expected<ComponentStrings, std::string> run() {
        auto tokens = tokenize(input_, TokenizePolicy::lenient);
        if (!tokens) return Error(std::move(tokens.error()));
        tokens_ = std::move(*tokens);
        while (token_index_ < tokens_.size()) {
            token_increment_ = 1;
            if (tokens_[token_index_].type == TokenType::end) {
                if (state_ == State::init) {
                    rewind();
                    if (is_hash_prefix()) {
                        change_state(State::hash, 1);
                    } else if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else {
                        change_state(State::pathname, 0);
                    }
                    token_index_ += token_increment_;
                    continue;
                }
                if (state_ == State::authority) {
                    rewind_and_set_state(State::hostname);
                    token_index_ += token_increment_;
                    continue;
                }
                change_state(State::done, 0);
                break;
            }
            if (tokens_[token_index_].type == TokenType::open) {
                ++group_depth_;
                token_index_ += token_increment_;
                continue;
            }
            if (group_depth_ > 0) {
                if (tokens_[token_index_].type == TokenType::close) {
                    --group_depth_;
                } else {
                    token_index_ += token_increment_;
                    continue;
                }
            }
            switch (state_) {
                case State::init:
                    if (is_non_special_char(token_index_, ':')) rewind_and_set_state(State::protocol);
                    break;
                case State::protocol:
                    if (is_non_special_char(token_index_, ':')) {
                        auto special = protocol_is_special();
                        if (!special) return Error(std::move(special.error()));
                        protocol_special_ = *special;
                        State next = State::pathname;
                        int skip = 1;
                        if (is_non_special_char(token_index_ + 1, '/') && is_non_special_char(token_index_ + 2, '/')) {
                            next = State::authority;
                            skip = 3;
                        } else if (protocol_special_) {
                            next = State::authority;
                        }
                        change_state(next, skip);
                    }
                    break;
                case State::authority:
                    if (is_non_special_char(token_index_, '@')) {
                        rewind_and_set_state(State::username);
                    } else if (is_non_special_char(token_index_, '/') || is_search_prefix() ||
                               is_non_special_char(token_index_, '#')) {
                        rewind_and_set_state(State::hostname);
                    }
                    break;
                case State::username:
                    if (is_non_special_char(token_index_, ':')) {
                        change_state(State::password, 1);
                    } else if (is_non_special_char(token_index_, '@')) {
                        change_state(State::hostname, 1);
                    }
                    break;
                case State::password:
                    if (is_non_special_char(token_index_, '@')) change_state(State::hostname, 1);
                    break;
                case State::hostname:
                    if (is_non_special_char(token_index_, '[')) {
                        ++ipv6_depth_;
                    } else if (is_non_special_char(token_index_, ']')) {
                        --ipv6_depth_;
                    } else if (is_non_special_char(token_index_, ':') && ipv6_depth_ == 0) {
                        change_state(State::port, 1);
                    } else if (is_non_special_char(token_index_, '/')) {
                        change_state(State::pathname, 0);
                    } else if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else if (is_non_special_char(token_index_, '#')) {
                        change_state(State::hash, 1);
                    }
                    break;
                case State::port:
                    if (is_non_special_char(token_index_, '/')) {
                        change_state(State::pathname, 0);
                    } else if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else if (is_non_special_char(token_index_, '#')) {
                        change_state(State::hash, 1);
                    }
                    break;
                case State::pathname:
                    if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else if (is_non_special_char(token_index_, '#')) {
                        change_state(State::hash, 1);
                    }
                    break;
                case State::search:
                    if (is_non_special_char(token_index_, '#')) change_state(State::hash, 1);
                    break;
                case State::hash:
                case State::done:
                    break;
            }
            token_index_ += token_increment_;
        }
        if (result_[index_of(UrlComponent::hostname)] && !result_[index_of(UrlComponent::port)])
            result_[index_of(UrlComponent::port)] = std::string_view();
        return result_;
    }

    bool protocol_special() const { return protocol_special_; }

private:
    enum class State : std::uint8_t { init, protocol, authority, username, password, hostname, port, pathname, search,
                                      hash, done };

    static std::optional<UrlComponent> component_of(State s) {
        switch (s) {
            case State::protocol: return UrlComponent::protocol;
            case State::username: return UrlComponent::username;
            case State::password: return UrlComponent::password;
            case State::hostname: return UrlComponent::hostname;
            case State::port: return UrlComponent::port;
            case State::pathname: return UrlComponent::pathname;
            case State::search: return UrlComponent::search;
            case State::hash: return UrlComponent::hash;
            default: return std::nullopt;
        }
    }

    const Token& safe_token(std::size_t index) const {
        return index < tokens_.size() ? tokens_[index] : tokens_.back();
    }
    bool is_non_special_char(std::size_t index, char value) const {
        const Token& token = safe_token(index);
        if (token.value.size() != 1 || token.value[0] != value) return false;
        return token.type == TokenType::character || token.type == TokenType::escaped_character ||
               token.type == TokenType::invalid_character;
    }
    bool is_search_prefix() const {
        if (is_non_special_char(token_index_, '?')) return true;
        if (tokens_[token_index_].value != "?") return false;
        if (token_index_ == 0) return true;
        const TokenType previous = safe_token(token_index_ - 1).type;
        return !(previous == TokenType::name || previous == TokenType::regexp || previous == TokenType::close ||
                 previous == TokenType::asterisk);
    }
    bool is_hash_prefix() const { return is_non_special_char(token_index_, '#'); }

    void rewind() {
        token_index_ = component_start_;
        token_increment_ = 0;
    }
    void rewind_and_set_state(State s) {
        rewind();
        state_ = s;
    }
    std::string_view component_string() const {
        const std::size_t start = safe_token(component_start_).index;
        const std::size_t end = safe_token(token_index_).index;
        return input_.substr(start, end - start);
    }
    void set_if_absent(UrlComponent c, std::string_view value) {
        if (!result_[index_of(c)]) result_[index_of(c)] = value;
    }
    void change_state(State next, int skip) {
        using enum State;
        if (const auto c = component_of(state_)) result_[index_of(*c)] = component_string();
        if (state_ != init && next != done) {
            const bool before_host = state_ == protocol || state_ == authority || state_ == username || state_ == password;
            if (before_host && (next == port || next == pathname || next == search || next == hash))
                set_if_absent(UrlComponent::hostname, "");
            if ((before_host || state_ == hostname || state_ == port) && (next == search || next == hash))
                set_if_absent(UrlComponent::pathname, protocol_special_ ? "/" : "");
            if ((before_host || state_ == hostname || state_ == port || state_ == pathname) && next == hash)
                set_if_absent(UrlComponent::search, "");
        }
        state_ = next;
        token_index_ += static_cast<std::size_t>(skip);
        component_start_ = token_index_;
        token_increment_ = 0;
    }
    std::expected<bool, std::string> protocol_is_special() const {
        Component protocol;
        if (auto e = compile_component(component_string(), default_options, canonicalise_protocol, protocol))
            return Error("protocol: " + *e);
        return component_matches_special_scheme(protocol);
    }

    std::string_view input_;
    std::vector<Token> tokens_;
    ComponentStrings result_;
    std::size_t component_start_ = 0;
    std::size_t token_index_ = 0;
    std::size_t token_increment_ = 1;
    int group_depth_ = 0;
    int ipv6_depth_ = 0;
    bool protocol_special_ = false;
    State state_ = State::init;
};

// The common shape "scheme://host[:port][/path]" with no group, escape, credentials,
// IPv6 brackets, query or fragment: split directly, as the constructor-string parser would.
std::optional<ComponentStrings> split_plain_constructor_string(std::string_view text) {
    const auto breaks_plain_shape = [](char c) {
        return c == '@' || c == '[' || c == ']' || c == '?' || c == '#' || (c != ':' && c != '*' && is_pattern_syntax(c));
    };
    if (std::ranges::any_of(text, breaks_plain_shape)) return std::nullopt;
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
    for (const char c : text.substr(0, scheme_end)) {
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.')) return std::nullopt;
    }
    const std::string_view rest = text.substr(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view host = authority;
    std::string_view port;
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || !std::ranges::all_of(port, is_ascii_digit)) return std::nullopt;
    }
    ComponentStrings out;
    out[index_of(UrlComponent::protocol)] = text.substr(0, scheme_end);
    out[index_of(UrlComponent::hostname)] = host;
    out[index_of(UrlComponent::port)] = port;
    if (slash != std::string_view::npos) out[index_of(UrlComponent::pathname)] = rest.substr(slash);
    return out;
}

constexpr std::array<std::string_view, url_component_count> component_names{
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

}  // namespace

struct UrlPattern::Compiled {
    std::array<Component, url_component_count> components;
};

UrlPattern::UrlPattern(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
UrlPattern::~UrlPattern() = default;

std::expected<std::shared_ptr<const UrlPattern>, std::string> UrlPattern::parse(std::string_view text) {
    if (text.size() > max_pattern_length)
        return Error("URL pattern is longer than " + std::to_string(max_pattern_length) + " bytes");
    if (!utf8::is_valid(text)) return Error("invalid URL pattern: invalid UTF-8");
    auto strings = [&]() -> std::expected<ComponentStrings, std::string> {
        if (auto plain = split_plain_constructor_string(text)) return *plain;
        return ConstructorParser(text).run();
    }();
    if (!strings) return Error("invalid URL pattern: " + strings.error());
    auto& s = *strings;
    const auto at = [&](UrlComponent c) -> std::optional<std::string_view>& { return s[index_of(c)]; };
    if (!at(UrlComponent::protocol)) return Error("invalid URL pattern: no scheme (a base URL would be required)");

    // Defaults of a pattern without a base URL.
    for (const auto c : {UrlComponent::search, UrlComponent::hash}) {
        if (!at(c) || at(c)->empty()) at(c) = "*";
    }
    if (!at(UrlComponent::pathname) || at(UrlComponent::pathname)->empty() || *at(UrlComponent::pathname) == "/")
        at(UrlComponent::pathname) = "*";
    for (auto& value : s) {
        if (!value) value = "*";
    }

    auto compiled = std::make_unique<Compiled>();
    auto& out = compiled->components;
    const auto compile = [&](UrlComponent c, Options options, Encoder encode) -> std::optional<std::string> {
        if (auto e = compile_component(*at(c), options, encode, out[index_of(c)]))
            return "invalid URL pattern: " + std::string(component_names[index_of(c)]) + ": " + *e;
        return std::nullopt;
    };

    if (auto e = compile(UrlComponent::protocol, default_options, canonicalise_protocol)) return Error(*e);
    const Component& protocol = out[index_of(UrlComponent::protocol)];
    const bool special = component_matches_special_scheme(protocol);
    const SpecialScheme* literal_scheme =
        protocol.kind == Component::Kind::literal ? find_special(protocol.literal_text()) : nullptr;
    const bool opaque_host = protocol.kind == Component::Kind::literal && !literal_scheme;

    const std::string_view hostname = *at(UrlComponent::hostname);
    const Encoder host_encoder = is_ipv6_hostname_pattern(hostname) ? canonicalise_ipv6_hostname
                                 : opaque_host                      ? canonicalise_opaque_hostname
                                                                    : canonicalise_hostname;
    if (auto e = compile(UrlComponent::username, default_options, canonicalise_userinfo)) return Error(*e);
    if (auto e = compile(UrlComponent::password, default_options, canonicalise_userinfo)) return Error(*e);
    if (auto e = compile(UrlComponent::hostname, hostname_options, host_encoder)) return Error(*e);
    if (auto e = compile(UrlComponent::port, default_options, canonicalise_port)) return Error(*e);
    if (auto e = special ? compile(UrlComponent::pathname, pathname_options, canonicalise_pathname)
                         : compile(UrlComponent::pathname, default_options, canonicalise_opaque_pathname))
        return Error(*e);
    if (auto e = compile(UrlComponent::search, default_options, canonicalise_search)) return Error(*e);
    if (auto e = compile(UrlComponent::hash, default_options, canonicalise_hash)) return Error(*e);

    // An explicit default port is the same as none.
    Component& port = out[index_of(UrlComponent::port)];
    if (literal_scheme && port.kind == Component::Kind::literal && port.literal_text() == literal_scheme->default_port) {
        port.literal.clear();
        port.pattern_string.clear();
    }
    return std::make_shared<const UrlPattern>(std::move(compiled));
}

bool UrlPattern::matches(const ParsedUrl& url) const {
    // Cheapest and most selective first.
    static constexpr std::array order{UrlComponent::protocol, UrlComponent::port,     UrlComponent::hostname,
                                      UrlComponent::pathname, UrlComponent::username, UrlComponent::password,
                                      UrlComponent::search,   UrlComponent::hash};
    return std::ranges::all_of(order, [&](UrlComponent c) { return compiled_->components[index_of(c)].matches(url[c]); });
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = parse_url(url);
    return parsed && matches(*parsed);
}

const std::string& UrlPattern::component(UrlComponent c) const {
    return compiled_->components[index_of(c)].pattern_string;
}

}  // namespace quorel::context
