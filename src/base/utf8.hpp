#pragma once
// UTF-8 decoding shared by the pattern matchers and the delivery chain.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorel::utf8 {

struct Sequence {
    char32_t code_point;
    std::size_t length;  // bytes of the sequence; 0 when the bytes at the position are not well-formed
};

// The sequence at s[i] (i < s.size()): overlong forms, surrogates and values past U+10FFFF are ill-formed.
Sequence decode(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);

// The bytes as UTF-8 text: each byte that starts no well-formed sequence becomes U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace quorel::utf8
