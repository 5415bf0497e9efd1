#pragma once
#include <string_view>

namespace quorel::shell {

// Writes the message and a line feed to standard error and aborts at once, without unwinding.
[[noreturn]] void fatal(std::string_view message);

}  // namespace quorel::shell
