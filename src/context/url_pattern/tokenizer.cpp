/*
 * Splits a pattern text into tokens that slice the input, and always ends the list with an end
 * token at the input length. Each pass of the loop reads one construct: a single syntax character,
 * an escape, a ":name", a "(regexp)", or one UTF-8 character as a plain character. Under the
 * strict policy the first malformed construct fails the whole call. Under the lenient policy it
 * becomes an invalid_character token and the scan goes on. Invalid UTF-8 fails under both
 * policies. Token values are views into input, so the input must outlive the tokens.
 */
#include "context/url_pattern/tokenizer.hpp"
#include "base/utf8.hpp"

#include <unicode/uchar.h>

#include <optional>

namespace quorel::context::url_pattern_impl {

using Error = std::unexpected<std::string>;

// Identifier start and identifier part code points, as JavaScript names are made.
bool starts_name(std::string_view s, bool first) {
    if (s.empty()) return false;
    const auto [c, length] = utf8::decode(s, 0);
    // An undecodable sequence is never part of a name, which also stops the name scan below.
    if (length == 0) return false;
    if (c == U'$' || c == U'_') return true;
    if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
    // Later code points may also be ID_CONTINUE characters or the zero-width non-joiner or joiner.
    return c == U'\u200C' || c == U'\u200D' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view input, TokenizePolicy policy) {
    std::vector<Token> tokens;
    // Each token takes at least one byte, so there are at most input.size() tokens plus the end
    // token.
    tokens.reserve(input.size() + 1);
    std::size_t index = 0;
    // A failed construct: fatal when strict, one invalid-character token when lenient.
    const auto tokenizing_error = [&](std::size_t next, std::size_t value_pos,
                                      std::string message) -> std::optional<std::string> {
        // In lenient mode the token covers value_pos up to next. For '(' and ':' that is just the
        // single opening character, and the scan resumes right after it, so the bytes of the group
        // are tokenized again.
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
                // The token's value is only the escaped character, while its index stays at the
                // backslash.
                add(TokenType::escaped_character, next + escaped_length, next, escaped_length);
                continue;
            }
            case ':': {
                std::size_t position = next;
                // Only the first code point has to be a name-start character. For example, ":id/"
                // gives a name token "id" and resumes at '/'.
                while (position < input.size() && starts_name(input.substr(position), position == next))
                    position += char_length(position);
                if (position == next) {
                    if (auto e = tokenizing_error(next, index, "missing group name")) return Error(*e);
                    continue;
                }
                add(TokenType::name, position, next, position - next);
                continue;
            }
            case '(': {
                // Counts open parentheses, including the opening one, so the scan stops at the ')'
                // that matches it.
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
                    // A '?' directly after the opening parenthesis is rejected, so the regexp
                    // cannot itself start a "(?...)" group.
                    if (position == start && r == '?') {
                        error = "regexp group must not start with '?'";
                        break;
                    }
                    // An escape skips two bytes, so "\)" never closes the group.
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
                        ++depth;
                        // Any inner '(' must be followed by '?', which keeps capture groups to one
                        // per pattern group.
                        if (position + 1 == input.size() || input[position + 1] != '?') {
                            error = "nested regexp groups must be non-capturing";
                            break;
                        }
                    }
                    ++position;
                }
                if (!error && depth != 0) error = "unbalanced regexp group";
                // position is one past the closing ')', so this is the content length; "()" gives
                // 0.
                if (!error && position - start - 1 == 0) error = "empty regexp group";
                if (error) {
                    if (auto e = tokenizing_error(next, index, *error)) return Error(*e);
                    continue;
                }
                // The value leaves out both parentheses: "(\d+)" gives "\d+".
                add(TokenType::regexp, position, start, position - start - 1);
                continue;
            }
            default:
                add(TokenType::character, next, index, length);
                continue;
        }
    }
    // The end token is placed at the input length so that error positions past the last token
    // still point into the text.
    tokens.push_back({TokenType::end, index, {}});
    return tokens;
}
}  // namespace quorel::context::url_pattern_impl
