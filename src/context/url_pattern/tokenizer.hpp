#pragma once
// The pattern tokenizer: a pattern text as a list of tokens, each a slice of the text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::context::url_pattern_impl {

enum class TokenType : std::uint8_t { open, close, regexp, name, character, escaped_character, other_modifier,
                                      asterisk, end, invalid_character };

struct Token {
    TokenType type;
    std::size_t index;  // position in the input
    std::string_view value;
};

// Strict: a malformed construct fails the whole text. Lenient: it becomes one invalid-character
// token, as the constructor-string parser wants.
enum class TokenizePolicy : std::uint8_t { strict, lenient };

std::expected<std::vector<Token>, std::string> tokenize(std::string_view input, TokenizePolicy policy);

// Whether the code point at the start of `s` may begin (or continue) a group name.
bool starts_name(std::string_view s, bool first);

}  // namespace quorel::context::url_pattern_impl
