/*
 * Parses caller URLs into per-component strings, along with the percent-encoding, host parsing and
 * path serialisation this needs. parse_url checks the raw bytes, then takes off the scheme, the
 * fragment, the query, the authority and finally the path, writing normalised text into
 * url.components by index_of(UrlComponent). Hosts become a lower-cased domain, dotted-decimal
 * IPv4, bracketed and compressed IPv6, or a percent-encoded opaque host. Paths have their
 * dot-segments resolved. The encode tables are built at compile time from encodes(), so each
 * per-byte check is a single lookup.
 */
#include "context/url_pattern/url_parser.hpp"
#include "base/page_bounds.hpp"
#include "base/utf8.hpp"

#include <cstring>
#include <optional>
#include <utility>

namespace quorel::context::url_pattern_impl {

// ---- percent-encoding ------------------------------------------------------------------

namespace {

// Bytes outside 0x20..0x7E are encoded in every set. The fallthroughs nest the sets: userinfo adds
// to path, and special_query adds the single quote to query.
constexpr bool encodes(unsigned char b, EncodeSet set) {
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

// One table per encode set: caller URLs run through here byte by byte.
constexpr std::size_t encode_set_count = 6;
// Indexed by the numeric value of EncodeSet, covering values 0 through encode_set_count - 1.
constexpr auto encode_tables = [] {
    std::array<std::array<bool, 256>, encode_set_count> tables{};
    for (std::size_t set = 0; set < encode_set_count; ++set)
        for (std::size_t b = 0; b < 256; ++b)
            tables[set][b] = encodes(static_cast<unsigned char>(b), static_cast<EncodeSet>(set));
    return tables;
}();

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) { return encode_tables[static_cast<std::size_t>(set)][b]; }

// Unencoded runs are copied with one append each. With EncodeSet::path, for example, "a b" becomes
// "a%20b"; hex digits are upper case.
void percent_encode_into(std::string& out, std::string_view s, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto& table = encode_tables[static_cast<std::size_t>(set)];
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!table[b]) continue;
        out.append(s.substr(run, i - run));
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 0xF];
        run = i + 1;
    }
    out.append(s.substr(run));
}

std::string percent_encode(std::string_view s, EncodeSet set) {
    std::string out;
    out.reserve(s.size());
    percent_encode_into(out, s, set);
    return out;
}

std::string percent_decode(std::string_view s) {
    // Text with no '%' is copied unchanged without a scan.
    if (s.find('%') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' without two hex digits after it is kept as it is, so "%zz" and a trailing "%4"
        // stay unchanged.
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

constexpr auto forbidden_domain_table = [] {
    // Starts from forbidden_host_table and adds the C0 controls, '%' and 0x7F.
    std::array<bool, 256> table = forbidden_host_table;
    for (std::size_t b = 0; b < 0x20; ++b) table[b] = true;
    table[static_cast<unsigned char>('%')] = true;
    table[0x7F] = true;
    return table;
}();

bool is_forbidden_domain_char(char c) { return forbidden_domain_table[static_cast<unsigned char>(c)]; }

// One IPv4 part: decimal, 0x-hex or 0-octal. Values beyond 32 bits saturate (and fail later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // "0x" followed by nothing leaves an empty string, which parses as 0. A lone "0" is one
    // character and is read as decimal.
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
        // Capping at 2^40 keeps value * radix well within 64 bits, while any capped value is still
        // too large for parse_ipv4 to accept.
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                        std::uint64_t{1} << 40);
    }
    return value;
}

// A single trailing dot is ignored. The host counts as numeric when its last label is all digits
// or parses as one IPv4 number, so "a.0x1f" does and "example.com" does not.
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
        // The count is checked before each part is read, so a fifth part fails. An empty part, as
        // in "1..2", fails in parse_ipv4_number.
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
    // The last number fills all remaining bytes: with two parts it must be below 2^24, and with
    // one part below 2^32.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return fail();
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    // Dotted decimal written into a fixed buffer, then one string: no temporary per number.
    std::array<char, 15> text{};
    std::size_t length = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned>((address >> shift) & 0xFF);
        if (byte >= 100) text[length++] = static_cast<char>('0' + byte / 100);
        if (byte >= 10) text[length++] = static_cast<char>('0' + byte / 10 % 10);
        text[length++] = static_cast<char>('0' + byte % 10);
        if (shift > 0) text[length++] = '.';
    }
    return std::string(text.data(), length);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
    const auto fail = [] { return Error("invalid IPv6 address"); };
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto end = [&](std::size_t i) { return i >= input.size(); };
    // A leading colon is only valid as "::". The compression point is then recorded as piece 1,
    // one past the empty first piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail();
        p += 2;
        compress = ++piece;
    }
    while (!end(p)) {
        // Reaching a ninth piece fails.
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
        // A '.' after hex digits means an embedded IPv4 address. The digits just read are re-read
        // as decimal, and at most six pieces may come before it.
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
                // Two IPv4 numbers fill one 16-bit piece.
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail();
            break;
        }
        if (!end(p) && at(p) == ':') {
            ++p;
            // A single ':' at the very end fails.
            if (end(p)) return fail();
        } else if (!end(p)) {
            return fail();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces written after the compression point to the end. For "1::2", pieces
        // [1,2] with compress 1 swap address[7] with address[1], giving 1,0,0,0,0,0,0,2.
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
    // Starts at 1 and replaces only on a strictly longer run, so only runs of two or more zeros
    // compress, and the first of equal runs wins.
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
        // Skips the zero pieces covered by the "::" just written.
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (zero_start == i) {
            // At piece 0 both colons are written here. Elsewhere the piece before has already
            // written one ':', so "1:0:0:0:0:0:0:1" prints as "[1::1]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (address[i] >> shift) & 0xFu;
            // Leading zero nibbles are dropped, but the last nibble is always printed, so a zero
            // piece prints as "0".
            if (leading && nibble == 0 && shift > 0) continue;
            leading = false;
            out += hex[nibble];
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

std::expected<std::string, std::string> parse_special_host(std::string_view input, HostMode mode) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Error("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // The host is percent-decoded before any check, so an encoded forbidden character is still
    // caught.
    std::string domain = percent_decode(input);
    // One pass: the ASCII test, the forbidden characters (none is a letter) and lower-casing;
    // the errors keep their order.
    unsigned char high_bits = 0;
    bool forbidden = false;
    for (char& c : domain) {
        // OR-ing every byte sets the high bit if any byte is non-ASCII.
        high_bits |= static_cast<unsigned char>(c);
        forbidden |= is_forbidden_domain_char(c);
        c = to_lower(c);
    }
    // When several checks fail, the first error listed here wins: non-ASCII, then empty, then
    // forbidden.
    if (high_bits >= 0x80) return Error("non-ASCII host names are not supported");
    if (domain.empty()) return Error("empty host");
    if (forbidden) return Error("forbidden character in host");
    if (mode == HostMode::pattern) {
        // Only "xn--" at the start of a label counts, which is at position 0 or right after a '.'.
        for (std::size_t at = domain.find("xn--"); at != std::string::npos; at = domain.find("xn--", at + 1)) {
            if (at == 0 || domain[at - 1] == '.') return Error("IDNA (xn--) host labels are not supported");
        }
    }
    // A host whose last label is numeric must be a valid IPv4 address, or parsing fails.
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Error("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (std::ranges::any_of(input, is_forbidden_host_char)) return Error("forbidden character in host");
    // Opaque hosts keep their case, and only control and non-ASCII bytes are encoded.
    return percent_encode(input, EncodeSet::c0_control);
}

// ---- schemes and paths -----------------------------------------------------------------

const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : special_schemes) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

// Compares case-insensitively, so "%2E." and "%2e%2E" also count as "..".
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

namespace {

// Eight bytes at once, all in 0x20..0x7E: what nearly every byte of a URL is.
bool printable_ascii_word(const char* bytes) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t w = 0;
    std::memcpy(&w, bytes, sizeof w);
    // Subtracting 0x20 from every byte sets the high bit of each byte below 0x20, and "& ~w"
    // ignores bytes whose high bit was already set. A false hit can only come from a borrow out of
    // a lower byte that is itself a real hit, so the word-wide result is exact.
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t x = w ^ (ones * 0x7F);
    // XOR with 0x7F turns DEL into a zero byte, which the same borrow test then finds.
    const std::uint64_t is_delete = (x - ones) & ~x & highs;
    // Any set high bit in w marks a byte of 0x80 or above.
    return ((w & highs) | below_space | is_delete) == 0;
}

// Bytes after which a path is not already in serialised form: dots and '%' (dot-segments),
// '\\' (a separator of special schemes), and what the path encode set encodes.
constexpr auto path_needs_work = [] {
    std::array<bool, 256> table{};
    for (std::size_t b = 0; b < 256; ++b)
        table[b] = encodes(static_cast<unsigned char>(b), EncodeSet::path) || b == '.' || b == '%' || b == '\\';
    return table;
}();

}  // namespace

// input is the path after its first separator, and the result always starts with '/'.
std::string serialise_path(std::string_view input, bool special, bool file) {
    std::string out;
    out.reserve(input.size() + 1);
    // Most paths are already serialised: copied as they are.
    if (std::ranges::none_of(input, [](char c) { return path_needs_work[static_cast<unsigned char>(c)]; })) {
        // A path with no byte from path_needs_work is copied unchanged after the leading '/'.
        out += '/';
        out.append(input);
        return out;
    }

    // Written straight into the result: a segment is removed by cutting back to its '/', and a
    // run of empty segments is copied at once, so a long path costs no work per segment beyond
    // looking at its bytes.
    std::size_t segments = 0;
    const auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    const auto push = [&](std::string_view segment) {
        out += '/';
        ++segments;
        if (!segment.empty()) percent_encode_into(out, segment, EncodeSet::path);
    };
    for (std::size_t begin = 0;;) {
        std::size_t end = begin;
        while (end < input.size() && !is_separator(input[end])) ++end;
        const std::string_view segment = input.substr(begin, end - begin);
        const bool last = end == input.size();
        // "%2e%2e" is the longest dot-segment at six bytes, so longer segments skip the
        // comparisons.
        const bool may_be_dots = !segment.empty() && segment.size() <= 6 && (segment[0] == '.' || segment[0] == '%');
        if (may_be_dots && is_double_dot(segment)) {
            // A ".." removes the last segment, unless this is a file URL whose only segment is a
            // drive letter; at that point out is exactly "/C:", for example.
            if (segments > 0 && !(file && segments == 1 && is_drive_letter(std::string_view(out).substr(1)))) {
                // Cuts back to the '/' that began the last segment. For example, "a/b/../c"
                // becomes "/a/c".
                out.resize(out.rfind('/'));
                --segments;
            }
            // A final "." or ".." leaves an empty last segment, so "a/.." gives "/" and "a/."
            // gives "/a/".
            if (last) push({});
        } else if (may_be_dots && is_single_dot(segment)) {
            if (last) push({});
        } else {
            push(segment);
        }
        if (last) return out;
        begin = end + 1;
        std::size_t run = begin;
        while (run < input.size() && is_separator(input[run])) ++run;
        // Each extra separator is written as '/' and counted as an empty segment. "a//b" stays
        // "/a//b", and in special schemes a backslash becomes '/'.
        out.append(run - begin, '/');
        segments += run - begin;
        begin = run;
    }
}

}  // namespace quorel::context::url_pattern_impl

namespace quorel::context {

using namespace url_pattern_impl;

// ---- caller URLs -------------------------------------------------------------------------

std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
    // max_url_bytes caps the input size before any scanning.
    if (raw.size() > bounds::max_url_bytes)
        return Error("URL is longer than " + std::to_string(bounds::max_url_bytes) + " bytes");
    // One pass over the bytes: valid UTF-8 and no raw control character. A serialised URL never
    // holds one; one that does is not a page address we could have been given honestly, so it
    // is refused rather than cleaned up.
    for (std::size_t i = 0; i < raw.size();) {
        // Eight plain printable bytes at a time are skipped. The slower per-byte checks run only
        // near other bytes and at the end of the text.
        if (i + 8 <= raw.size() && printable_ascii_word(raw.data() + i)) {
            i += 8;
            continue;
        }
        const auto b = static_cast<unsigned char>(raw[i]);
        if (b >= 0x80) {
            // utf8::decode reports length 0 for an invalid sequence, which is refused.
            const std::size_t length = utf8::decode(raw, i).length;
            if (length == 0) return Error("URL is not valid UTF-8");
            i += length;
            continue;
        }
        // Tabs and newlines count as control characters here, so only spaces are left for the trim
        // below.
        if (b < 0x20 || b == 0x7F) return Error("URL contains a control character");
        ++i;
    }
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
    std::string_view input = raw;

    ParsedUrl url;
    auto& part = url.components;

    // scheme
    std::size_t i = 0;
    // A scheme starts with a letter and must end with ':'. Otherwise the URL is refused, including
    // for relative input.
    if (input.empty() || !is_ascii_alpha(input[0])) return Error("URL has no scheme");
    while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i == input.size() || input[i] != ':') return Error("URL has no scheme");
    std::string scheme(input.substr(0, i));
    // Lower-cased before find_special, so "HTTP:" matches a special scheme.
    std::ranges::transform(scheme, scheme.begin(), to_lower);
    input.remove_prefix(i + 1);
    const SpecialScheme* special = find_special(scheme);
    const bool file = special && special->name == "file";

    // fragment and query come off the end first; neither can hold the other's delimiter.
    std::optional<std::string_view> fragment;
    std::optional<std::string_view> query;
    // The fragment is cut at the first '#', and then the query at the first '?' of what remains.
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
    // Special non-file schemes accept any number of slashes, or none, before the authority, so
    // "http:example.com" has host "example.com".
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
                // A file host of "localhost" is stored as the empty host.
                host = *h == "localhost" ? std::string() : std::move(*h);
            } else {
                host = std::string();
            }
        } else {
            // The last '@' splits off the userinfo, so an '@' inside the userinfo is allowed. The
            // first ':' in the userinfo then separates the password.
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
            // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" gives port "8080".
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
            // Non-special schemes may have an empty host, but not when a port or userinfo is
            // present.
            if (host_text.empty() && (port_text || at != std::string_view::npos)) return Error("URL has an empty host");
            auto h = special ? parse_special_host(host_text, HostMode::caller_url) : parse_opaque_host(host_text);
            if (!h) return Error(h.error());
            host = std::move(*h);
            if (port_text && !port_text->empty()) {
                if (!std::ranges::all_of(*port_text, is_ascii_digit)) return Error("URL has an invalid port");
                std::uint32_t port = 0;
                // Checking after each digit stops a long digit string before it can overflow.
                for (const char c : *port_text) {
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    if (port > 65535) return Error("URL has an invalid port");
                }
                // Leading zeros are dropped, so "0080" becomes "80". When that equals the scheme's
                // default_port text, the port is left unset.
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
        // Special schemes always get a path starting with '/', even when the input path is empty.
        path = serialise_path(input, true, file);
    } else if (!input.empty() && input.front() == '/') {
        path = serialise_path(input.substr(1), false, false);
    } else if (!has_authority) {
        // Without an authority or a leading '/', the rest is an opaque path; only control and
        // non-ASCII bytes are encoded.
        path = percent_encode(input, EncodeSet::c0_control);  // opaque path
    } else {
        path.clear();  // authority with an empty path
    }

    part[index_of(UrlComponent::protocol)] = std::move(scheme);
    // A URL with no host gets an empty hostname.
    part[index_of(UrlComponent::hostname)] = host ? std::move(*host) : std::string();
    part[index_of(UrlComponent::pathname)] = std::move(path);
    // Special schemes also encode the single quote in the query.
    if (query) part[index_of(UrlComponent::search)] = percent_encode(*query, special ? EncodeSet::special_query : EncodeSet::query);
    if (fragment) part[index_of(UrlComponent::hash)] = percent_encode(*fragment, EncodeSet::fragment);
    return url;
}

}  // namespace quorel::context
