/*
 * Compiles glob-style label patterns and matches whole labels against them. Plain ASCII text is
 * kept as one literal. Anything else goes through Compiler, which turns '*', '?', bracket classes
 * and '\' escapes into tokens, merging adjacent literals and runs of '*', and reports each error
 * with its byte position. matches walks the label and the tokens together, with one backtrack
 * point at the last '*'.
 */
#include "context/label_pattern.hpp"
#include "base/utf8.hpp"

#include <cstdint>
#include <utility>

namespace quorel::context {

struct LabelPattern::Token {
    enum class Kind : std::uint8_t { literal, any_char, any_run, char_class };
    Token(Kind k) : kind(k) {}  // implicit: tokens are built from their kind
    Kind kind;
    bool negated = false;
    std::string text;                                  // literal bytes
    std::vector<std::pair<char32_t, char32_t>> ranges;  // class members, inclusive
};

namespace {

using Token = LabelPattern::Token;

// Stands for a byte that does not start valid UTF-8: outside every class range,
// still one character for '?' and '*'.
constexpr char32_t invalid_unit = 0x110000;

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed, at least 1
    bool valid;
};

// Precondition: i < s.size(). A zero length from utf8::decode marks an invalid sequence. Its byte
// becomes invalid_unit plus the byte's value, which lies above every code point, and is consumed
// on its own.
Decoded decode_utf8(std::string_view s, std::size_t i) {
    const utf8::Sequence sequence = utf8::decode(s, i);
    if (sequence.length == 0) return {invalid_unit + static_cast<unsigned char>(s[i]), 1, false};
    return {sequence.code_point, sequence.length, true};
}

// Linear search over the ranges; negation flips the answer. So "[!a-c]" refuses 'b' and admits
// 'x', and a negated class also admits an invalid byte.
bool class_contains(const Token& token, char32_t cp) {
    bool found = false;
    for (const auto& [lo, hi] : token.ranges) {
        if (cp >= lo && cp <= hi) {
            found = true;
            break;
        }
    }
    return found != token.negated;
}

// Matches one non-run token at `at`; returns the position after it, or npos.
std::size_t step(const Token& token, std::string_view label, std::size_t at) {
    switch (token.kind) {
        case Token::Kind::literal:
            if (label.substr(at).starts_with(token.text)) return at + token.text.size();
            return std::string_view::npos;
        case Token::Kind::any_char:
            return at + decode_utf8(label, at).length;
        case Token::Kind::char_class: {
            const Decoded d = decode_utf8(label, at);
            return class_contains(token, d.code_point) ? at + d.length : std::string_view::npos;
        }
        case Token::Kind::any_run:
            break;
    }
    return std::string_view::npos;
}

// Non-empty ASCII text with no wildcard, class or escape: the whole pattern is one literal.
bool is_plain_ascii(std::string_view text) {
    // An empty pattern is not plain. It compiles to no tokens and matches only the empty label.
    if (text.empty()) return false;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '*' || c == '?' || c == '[' || c == '\\') return false;
    }
    return true;
}

class Compiler {
public:
    explicit Compiler(std::string_view text) : text_(text) {}

    std::expected<std::vector<Token>, LabelPatternError> run() {
        std::vector<Token> tokens;
        std::size_t i = 0;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == '*') {
                // Consecutive '*' collapse into one run, so "a**b" compiles like "a*b", and
                // matches keeps a single backtrack point.
                if (tokens.empty() || tokens.back().kind != Token::Kind::any_run) tokens.push_back({Token::Kind::any_run});
                ++i;
            } else if (c == '?') {
                tokens.push_back({Token::Kind::any_char});
                ++i;
            } else if (c == '[') {
                auto parsed = parse_class(i);
                if (!parsed) return std::unexpected(std::move(parsed.error()));
                tokens.push_back(std::move(parsed->first));
                i = parsed->second;
            } else {
                std::size_t start = i;
                if (c == '\\') {
                    if (i + 1 == text_.size()) return error(i, "dangling escape at end of pattern");
                    // The escaped character is taken literally, even '*' or '['. A '\' as the last
                    // byte is an error at its own position.
                    start = ++i;
                }
                const Decoded d = decode_utf8(text_, start);
                if (!d.valid) return error(start, "invalid UTF-8");
                // Adjacent literal characters share one token: "ab\*c" compiles to the single
                // literal "ab*c".
                if (tokens.empty() || tokens.back().kind != Token::Kind::literal) tokens.push_back({Token::Kind::literal});
                tokens.back().text.append(text_.substr(start, d.length));
                i = start + d.length;
            }
        }
        return tokens;
    }

private:
    std::unexpected<LabelPatternError> error(std::size_t position, const char* message) const {
        return std::unexpected(LabelPatternError{position, message});
    }

    // One class member, possibly escaped; returns the code point and the position after it.
    std::expected<std::pair<char32_t, std::size_t>, LabelPatternError> member(std::size_t i) const {
        if (text_[i] == '\\') {
            if (i + 1 == text_.size()) return error(i, "dangling escape at end of pattern");
            ++i;
        }
        const Decoded d = decode_utf8(text_, i);
        if (!d.valid) return error(i, "invalid UTF-8");
        return std::pair{d.code_point, i + d.length};
    }

    // `open` is the position of '['. A ']' right after the opening (and its negation) is a member.
    std::expected<std::pair<Token, std::size_t>, LabelPatternError> parse_class(std::size_t open) const {
        Token token{Token::Kind::char_class};
        std::size_t i = open + 1;
        if (i < text_.size() && (text_[i] == '!' || text_[i] == '^')) {
            token.negated = true;
            ++i;
        }
        bool first = true;
        while (i < text_.size()) {
            // A ']' as the first member is literal: "[]a]" holds ']' and 'a', and "[!]]" holds
            // everything but ']'.
            if (text_[i] == ']' && !first) return std::pair{std::move(token), i + 1};
            first = false;
            const std::size_t range_start = i;
            auto lo = member(i);
            if (!lo) return std::unexpected(std::move(lo.error()));
            i = lo->second;
            char32_t hi = lo->first;
            // A '-' makes a range only when something other than ']' follows it. "[a-z]" is one
            // range, while in "[a-]" the '-' is a member of its own. "[z-a]" is refused at the
            // position of 'z'.
            if (i + 1 < text_.size() && text_[i] == '-' && text_[i + 1] != ']') {
                auto upper = member(i + 1);
                if (!upper) return std::unexpected(std::move(upper.error()));
                if (upper->first < lo->first) return error(range_start, "invalid range pattern");
                hi = upper->first;
                i = upper->second;
            }
            token.ranges.emplace_back(lo->first, hi);
        }
        // The text ended before a closing ']', so the error points at the '['.
        return error(open, "unclosed character class");
    }

    std::string_view text_;
};

}  // namespace

std::string LabelPatternError::to_string() const {
    return message + " at position " + std::to_string(position);
}

std::expected<LabelPattern, LabelPatternError> LabelPattern::compile(std::string_view text) {
    // Most labels are plain text: matched as the text itself, with no token list.
    if (is_plain_ascii(text)) {
        LabelPattern pattern;
        pattern.text_ = std::string(text);
        pattern.plain_ = true;
        return pattern;
    }
    auto tokens = Compiler(text).run();
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    LabelPattern pattern;
    pattern.text_ = std::string(text);
    pattern.tokens_ = std::move(*tokens);
    return pattern;
}

// Whole-label match. Every token but '*' has one fixed outcome at a given position, so
// backtracking only to the last '*' is enough: O(label × pattern) at worst, never exponential.
bool LabelPattern::matches(std::string_view label) const {
    if (plain_) return label == text_;
    const std::size_t count = tokens_.size();
    // A pattern made only of literal characters, such as non-ASCII or escaped text, is also an
    // exact comparison.
    if (count == 1 && tokens_[0].kind == Token::Kind::literal) return label == tokens_[0].text;

    std::size_t ti = 0;
    std::size_t si = 0;
    std::size_t star_ti = std::string_view::npos;
    std::size_t star_si = 0;
    while (si < label.size()) {
        // Remember where the run started in both the tokens and the label, then try to match the
        // rest with the run empty.
        if (ti < count && tokens_[ti].kind == Token::Kind::any_run) {
            star_ti = ti++;
            star_si = si;
            continue;
        }
        if (ti < count) {
            const std::size_t next = step(tokens_[ti], label, si);
            if (next != std::string_view::npos) {
                ++ti;
                si = next;
                continue;
            }
        }
        // On failure, the last '*' absorbs one more character and the tokens after it are tried
        // again from there. For "a*c" on "abc": 'a' matches, '*' is recorded at offset 1, 'c'
        // fails on 'b', the run takes 'b', and 'c' matches at offset 2.
        if (star_ti == std::string_view::npos) return false;
        ti = star_ti + 1;
        star_si += decode_utf8(label, star_si).length;
        si = star_si;
    }
    while (ti < count && tokens_[ti].kind == Token::Kind::any_run) ++ti;
    // Trailing '*' runs were skipped just above, so "a*" matches "a". Any other token left over
    // means the label ended too early.
    return ti == count;
}

// These are defined here, where Token is complete, because copying, moving and destroying the
// token vector need its full type.
LabelPattern::LabelPattern(const LabelPattern&) = default;
LabelPattern::LabelPattern(LabelPattern&&) noexcept = default;
LabelPattern& LabelPattern::operator=(const LabelPattern&) = default;
LabelPattern& LabelPattern::operator=(LabelPattern&&) noexcept = default;
LabelPattern::~LabelPattern() = default;

}  // namespace quorel::context
