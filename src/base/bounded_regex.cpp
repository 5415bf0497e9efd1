/*
 * Checks JavaScript "u"-flag regular expressions, rewrites them into the PCRE2 dialect and runs
 * them under fixed work limits. compile refuses over-long patterns, then calls translate, then
 * compiles the result once into a shared Code. match and search both go through run, which uses
 * one static MatchContext holding the step, depth and heap limits. run maps a hit limit to its own
 * error text and any other engine failure to the engine's message.
 */
#include "base/bounded_regex.hpp"

#include "base/page_bounds.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace quorel {

// Owns the compiled pattern and frees it in its destructor, which runs when the last Regex holding
// the shared_ptr lets go of it.
struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

using Error = std::unexpected<std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The characters whose backslash escape stands for the character itself: JavaScript's syntax
// characters plus '/'.
bool is_syntax_char(char c) {
    return std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos;
}

// Reads hex digits most significant first, for example "1F" gives 1 * 16 + 15 = 31.
std::uint32_t hex_value(std::string_view digits) {
    std::uint32_t value = 0;
    for (const char c : digits) {
        // OR-ing 0x20 makes 'A'..'F' lower case, so 'F' and 'f' both give 15.
        const auto d = static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        value = value < 0x110000 ? value * 16 + d : value;  // saturates past the last code point
    }
    return value;
}

std::string code_point_escape(std::uint32_t value) {
    std::array<char, 16> buffer{};
    // Writes the value in the engine's braced hex form, for example 0x41 becomes \x{41}.
    std::snprintf(buffer.data(), buffer.size(), "\\x{%x}", static_cast<unsigned>(value));
    return buffer.data();
}

// The length of a {n}, {n,} or {n,m} quantifier at p[i], or 0.
std::size_t quantifier_braces(std::string_view p, std::size_t i) {
    // j walks past the opening brace; digits() moves j over a run of digits and reports whether it
    // found any.
    std::size_t j = i + 1;
    const auto digits = [&] {
        const std::size_t start = j;
        while (j < p.size() && is_digit(p[j])) ++j;
        return j > start;
    };
    if (!digits()) return 0;
    if (j < p.size() && p[j] == ',') {
        ++j;
        digits();
    }
    // For "{2,5}" j stops on the closing brace, four places past i, so the length is 5; "{,5}",
    // "{2" and "{x}" give 0.
    return j < p.size() && p[j] == '}' ? j + 1 - i : 0;
}

// JavaScript's \s: WhiteSpace and LineTerminator. The engine's own \s is the ASCII part of it
// (tab to carriage return, space); these are the rest.
constexpr std::string_view unicode_spaces =
    "\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
// Every code point outside that set, for \S inside a class, where a set cannot be subtracted.
constexpr std::string_view not_spaces =
    "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}\\x{200b}-\\x{2027}"
    "\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}\\x{3001}-\\x{fefe}\\x{ff00}-\\x{10ffff}";

std::string white_space_class(bool negated, bool in_class) {
    // Outside a class, \s becomes [\s plus the extra spaces], and \S becomes the same set negated.
    if (!in_class) return std::string(negated ? "[^\\s" : "[\\s") + std::string(unicode_spaces) + "]";
    // Inside a class the set is framed by a class escape of its own subset, so that a range
    // reaching it ([a-\s], [\S-z]) stays the error JavaScript makes of it.
    const std::string_view frame = negated ? "\\d" : "\\s";
    return std::string(frame) + std::string(negated ? not_spaces : unicode_spaces) + std::string(frame);
}

// JavaScript "u"-flag syntax into the engine's dialect: what JavaScript refuses is refused
// here, and the constructs whose meaning differs are spelt out (., \u, back-references).
std::expected<std::string, std::string> translate(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    // Records what the last output item was, so that a quantifier is accepted only after an atom
    // and a lazy '?' only right after a quantifier.
    enum class After : std::uint8_t { atom, quantifier, nothing } after = After::nothing;
    const auto fail = [&](std::string_view what, std::size_t at) {
        return Error(std::string(what) + " at offset " + std::to_string(at));
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            // A trailing backslash has nothing to escape.
            if (i + 1 == p.size()) return fail("\\ at end of pattern", i);
            const char e = p[i + 1];
            std::size_t end = i + 2;
            if (e == 'u') {
                std::uint32_t value = 0;
                if (end < p.size() && p[end] == '{') {
                    const std::size_t close = p.find('}', end);
                    if (close == std::string_view::npos || close == end + 1) return fail("invalid Unicode escape", i);
                    for (std::size_t k = end + 1; k < close; ++k)
                        if (!is_hex(p[k])) return fail("invalid Unicode escape", i);
                    value = hex_value(p.substr(end + 1, close - end - 1));
                    if (value > 0x10FFFF) return fail("invalid Unicode escape", i);
                    end = close + 1;
                } else {
                    if (end + 4 > p.size() || !std::ranges::all_of(p.substr(end, 4), is_hex))
                        return fail("invalid Unicode escape", i);
                    value = hex_value(p.substr(end, 4));
                    end += 4;
                    // A surrogate pair written as two escapes is one code point.
                    if (value >= 0xD800 && value <= 0xDBFF && end + 6 <= p.size() && p[end] == '\\' &&
                        p[end + 1] == 'u' && std::ranges::all_of(p.substr(end + 2, 4), is_hex)) {
                        const std::uint32_t trail = hex_value(p.substr(end + 2, 4));
                        if (trail >= 0xDC00 && trail <= 0xDFFF) {
                            value = 0x10000 + ((value - 0xD800) << 10) + (trail - 0xDC00);
                            end += 6;
                        }
                    }
                }
                if (value >= 0xD800 && value <= 0xDFFF) return fail("lone surrogate escape", i);
                out += code_point_escape(value);
            } else if (e == 'x') {
                if (end + 2 > p.size() || !is_hex(p[end]) || !is_hex(p[end + 1])) return fail("invalid escape", i);
                out += code_point_escape(hex_value(p.substr(end, 2)));
                end += 2;
            } else if (e == 'c') {
                if (end == p.size() || !is_alpha(p[end])) return fail("invalid escape", i);
                // \c and its letter are copied unchanged, three characters in all.
                out.append(p.substr(i, 3));
                end += 1;
            } else if (e == 'p' || e == 'P') {
                // \p{...} and \P{...} are copied whole; the engine judges the property name when
                // it compiles.
                const std::size_t close = end < p.size() && p[end] == '{' ? p.find('}', end) : std::string_view::npos;
                if (close == std::string_view::npos) return fail("invalid property name", i);
                end = close + 1;
                out.append(p.substr(i, end - i));
            } else if (e == 'k') {
                // Only \k is written here; the <name> that follows is copied by the next steps of
                // the loop as plain characters.
                if (in_class || end == p.size() || p[end] != '<') return fail("invalid named reference", i);
                out += "\\k";
            } else if (e == '0') {
                // \0 followed by a digit would be an octal escape, which is refused; \0 on its own
                // becomes NUL.
                if (end < p.size() && is_digit(p[end])) return fail("invalid decimal escape", i);
                out += "\\x{0}";
            } else if (is_digit(e)) {
                // Always a back-reference; never read as octal.
                if (in_class) return fail("invalid class escape", i);
                while (end < p.size() && is_digit(p[end])) ++end;
                // Refuses a reference written with more than nine digits, so \1234567890 fails
                // here before it reaches the engine.
                if (end - i - 1 > 9) return fail("back-reference to a group that does not exist", i);
                out += "\\g{";
                out.append(p.substr(i + 1, end - i - 1));
                out += '}';
            } else if (e == 'v') {
                out += "\\x{b}";  // the engine's \v is every vertical space
            } else if (e == 's' || e == 'S') {
                out += white_space_class(e == 'S', in_class);
            } else if (std::string_view("dDwWfnrtb").find(e) != std::string_view::npos ||
                       (e == 'B' && !in_class) || is_syntax_char(e) || (e == '-' && in_class)) {
                // Class escapes, control escapes and identity escapes pass unchanged; \- is
                // accepted only inside a class and \B only outside one.
                out.append(p.substr(i, 2));
            } else {
                return fail("invalid escape", i);
            }
            // The loop's ++i then lands on end, the first character after the escape.
            i = end - 1;
            after = After::atom;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            // Escaping '[' inside a class keeps a sequence such as [[:alpha:]] from being read as
            // a POSIX class.
            if (c == '[') out += '\\';  // no POSIX classes
            out += c;
            continue;
        }
        switch (c) {
            case '[':
                in_class = true;
                out += c;
                // A leading '^' is copied, so that the empty-class check below also catches "[^]".
                if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
                // "[]" and "[^]" are the empty class and the any-character class, as in JavaScript.
                if (i + 1 < p.size() && p[i + 1] == ']') {
                    out += p[++i];
                    in_class = false;
                }
                after = After::atom;
                continue;
            case ']': return fail("lone ]", i);
            case '}': return fail("lone }", i);
            case '{': {
                const std::size_t length = quantifier_braces(p, i);
                if (length == 0) return fail("lone {", i);
                // A well-formed brace quantifier with no atom before it, as in ^{2} or a*{2}, is
                // refused.
                if (after != After::atom) return fail("nothing to repeat", i);
                out.append(p.substr(i, length));
                i += length - 1;
                after = After::quantifier;
                continue;
            }
            case '*': case '+': case '?':
                if (c == '?' && after == After::quantifier) {
                    out += c;
                    after = After::nothing;
                    continue;
                }
                if (after != After::atom) return fail("nothing to repeat", i);
                out += c;
                after = After::quantifier;
                continue;
            case '.':
                // JavaScript's dot without the s flag: any code point except the four line
                // terminators.
                out += "[^\\n\\r\\x{2028}\\x{2029}]";
                after = After::atom;
                continue;
            case '(':
                // The engine would read "(*" as the start of a verb; JavaScript sees a '*' with
                // nothing to repeat.
                if (i + 1 < p.size() && p[i + 1] == '*') return fail("nothing to repeat", i + 1);
                if (i + 1 < p.size() && p[i + 1] == '?') {
                    // (?: (?= (?! (?<= (?<! and (?<name>; the engine's other groups are refused.
                    const std::string_view rest = p.substr(i + 2);
                    // opener is how many characters to copy: 3 for "(?:", "(?=", "(?!" and "(?<"
                    // followed by a name; 4 for "(?<=" and "(?<!". "(?<>" and anything else stays
                    // 0.
                    std::size_t opener = 0;
                    if (rest.starts_with(':') || rest.starts_with('=') || rest.starts_with('!')) opener = 3;
                    else if (rest.starts_with("<=") || rest.starts_with("<!")) opener = 4;
                    else if (rest.starts_with('<') && rest.size() > 1 && rest[1] != '>') opener = 3;
                    if (opener == 0) return fail("invalid group", i);
                    out.append(p.substr(i, opener));
                    i += opener - 1;
                } else {
                    out += c;
                }
                after = After::nothing;
                continue;
            case '|':
                out += c;
                after = After::nothing;
                continue;
            case '^': case '$':
                out += c;
                after = After::nothing;  // JavaScript's "u" flag repeats no assertion
                continue;
            default:
                out += c;
                after = After::atom;
                continue;
        }
    }
    return out;
}

std::string engine_message(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    pcre2_get_error_message(code, buffer.data(), buffer.size());
    return reinterpret_cast<const char*>(buffer.data());
}

struct MatchContext {
    // A single context holds the three limits; the depth limit uses the same value as the step
    // limit, and the heap limit is counted in KiB.
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    MatchContext() {
        pcre2_set_match_limit(context, bounds::max_regex_match_steps);
        pcre2_set_depth_limit(context, bounds::max_regex_match_steps);
        pcre2_set_heap_limit(context, bounds::max_regex_heap_kib);
    }
    ~MatchContext() { pcre2_match_context_free(context); }
};

}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
    // The length bound applies to the JavaScript text, before translation makes it longer.
    if (pattern.size() > bounds::max_regex_bytes)
        return Error("invalid regular expression: longer than " + std::to_string(bounds::max_regex_bytes) + " bytes");
    auto translated = translate(pattern);
    if (!translated) return Error("invalid regular expression: " + translated.error());

    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_parens_nest_limit(context, bounds::max_regex_nesting);
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto code = std::make_shared<Code>();
    code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                               PCRE2_UTF | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF |
                                   PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C | PCRE2_NEVER_UCP,
                               &error, &offset, context);
    // The compile context is freed on success and on failure alike.
    pcre2_compile_context_free(context);
    if (!code->code) return Error("invalid regular expression: " + engine_message(error));
    return Regex(std::move(code));
}

std::expected<bool, std::string> Regex::match(std::string_view subject) const { return run(subject, true); }
std::expected<bool, std::string> Regex::search(std::string_view subject) const { return run(subject, false); }

std::expected<bool, std::string> Regex::run(std::string_view subject, bool whole) const {
    // Built on the first run; a function-local static is initialised only once, even when the
    // first calls come at the same time.
    static const MatchContext limits;
    // Room for a single pair is enough, because only whether there was a match is reported.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    if (!data) return Error("regular expression: out of memory");
    // With whole set the match must start at offset 0 and end at the subject's end: pattern ab on
    // "abc" gives search true and match false.
    const int result = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                   whole ? PCRE2_ANCHORED | PCRE2_ENDANCHORED : 0, data, limits.context);
    pcre2_match_data_free(data);
    // Zero also counts as a match: it means the match data had too few pairs for the captures,
    // which are not read.
    if (result >= 0) return true;
    if (result == PCRE2_ERROR_NOMATCH) return false;
    if (result == PCRE2_ERROR_MATCHLIMIT || result == PCRE2_ERROR_DEPTHLIMIT || result == PCRE2_ERROR_HEAPLIMIT)
        return Error("regular expression: the match needs more work than allowed");
    return Error("regular expression: " + engine_message(result));
}

}  // namespace quorel
