#pragma once
#include <string>
#include <string_view>

namespace quorel::log {

// Writes "[Quorel ERP] " + text + "\n" to standard error in one write under one lock,
// so lines of concurrent threads interleave only line by line.
void line(std::string_view text);

// The quoted, escaped form of a text used for titles and raw payloads in log lines.
std::string quoted(std::string_view text);

}  // namespace quorel::log
