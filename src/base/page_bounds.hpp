#pragma once
// Every size, depth and count that a page controls, in one place. Past each bound the input
// is refused with a clear text; nothing below it recurses over page data.
#include <cstddef>
#include <cstdint>

namespace quorel::bounds {

// URLs and URL patterns.
inline constexpr std::size_t max_url_bytes = 64 * 1024;          // a caller URL beyond it is refused
inline constexpr std::size_t max_url_pattern_bytes = 8 * 1024;    // a URL pattern beyond it fails to parse

// Regular expressions: URL-pattern groups and the open-target rule run over page text. Past a
// bound the match or the compile fails with an error; the backtracking stack lives on the heap.
inline constexpr std::uint32_t max_regex_match_steps = 200'000;
inline constexpr std::uint32_t max_regex_heap_kib = 8 * 1024;
inline constexpr std::size_t max_regex_bytes = 16 * 1024;
inline constexpr std::uint32_t max_regex_nesting = 64;

// Bridge calls and event payloads.
inline constexpr std::size_t max_json_depth = 128;               // nesting of arguments and payloads

// Link opening.
inline constexpr std::size_t max_open_target_bytes = 2048;

// Per page and window.
inline constexpr std::size_t max_listeners_per_window = 1000;

// Notifications started by page events that run at once; the rest wait in a queue.
inline constexpr std::size_t max_concurrent_event_deliveries = 64;

}  // namespace quorel::bounds
