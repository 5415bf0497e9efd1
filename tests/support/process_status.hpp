#pragma once
// This process's own figures from /proc/self/status.
#include <string_view>

namespace quorel::test {

// The number at the start of the field's value ("Threads", "VmRSS" in KiB, ...); -1 if absent.
long self_status(std::string_view field);

}  // namespace quorel::test
