#pragma once
// This process's own figures from /proc/self/status.
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUOREL_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUOREL_OWN_ALLOCATOR 1
#endif
#endif

namespace quorel::test {

// Sanitizer builds bring their own allocator, which keeps freed memory in quarantine and adds
// shadow memory: the process's memory figures say nothing about the app there.
#ifdef QUOREL_OWN_ALLOCATOR
inline constexpr bool sanitizer_allocator = true;
#else
inline constexpr bool sanitizer_allocator = false;
#endif

// The number at the start of the field's value ("Threads", "VmRSS" in KiB, ...); -1 if absent.
long self_status(std::string_view field);

// Starts the peak resident size ("VmHWM") afresh from the present size; false if refused.
bool reset_peak_resident_size();

}  // namespace quorel::test
