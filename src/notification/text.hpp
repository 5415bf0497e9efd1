#pragma once
// White-space trimming of the delivery chain.
#include <string_view>

namespace quorel::notification {

// Leading and trailing Unicode white space removed (tab to carriage return,
// blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view text);

}  // namespace quorel::notification
