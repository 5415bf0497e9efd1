#pragma once
// Every size, depth and count that a page controls, in one place. Past each bound the input
// is refused with a clear text; nothing below it recurses over page data.
#include <chrono>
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
// A call's argument text (an emitted event's payload included), checked before it is read. A
// notification, a link or a listener call needs a few KiB; a MiB leaves room for whole records.
inline constexpr std::size_t max_argument_bytes = 1024 * 1024;

// Link opening.
// Presigned download links and mailto: bodies in Korean pass 2 KiB.
inline constexpr std::size_t max_open_target_bytes = 32 * 1024;

// Per page and window.
inline constexpr std::size_t max_listeners_per_window = 1000;

// A page whose web process keeps ending is loaded again at once this many times in a row, then
// once per interval, until it stays up for a whole interval.
inline constexpr std::size_t max_quick_reloads = 3;
inline constexpr std::chrono::seconds reload_interval{60};

// Notifications started by page events that run at once; the rest wait in a queue of at most
// max_waiting_event_deliveries, past which an event is logged as failed.
inline constexpr std::size_t max_concurrent_event_deliveries = 64;
inline constexpr std::size_t max_waiting_event_deliveries = 1024;

// Script dialogs and print requests of a page: one shows at a time and at most this many wait;
// the rest are answered at once as dismissed, so a burst cannot pile dialogs up.
inline constexpr std::size_t max_waiting_script_dialogs = 1;
// Bytes of a dialog's message (and of a prompt's default text) that are shown; the rest is cut.
// Laying out wrapped text holds the main loop for about 80 ms a KiB (a 1 MiB alert: 80 s).
inline constexpr std::size_t max_script_dialog_text_bytes = 2 * 1024;

// Jobs of the blocking pool (notification calls) waiting for a thread; past it a call is refused.
inline constexpr std::size_t max_waiting_blocking_jobs = 1024;

// show_native_notification calls that deliver at once; the rest wait, as events do.
inline constexpr std::size_t max_concurrent_command_deliveries = 64;
// Title and body bytes of all notifications running or waiting, calls and events together; past
// it a call is refused and an event logged as failed. A hung notification server then costs a
// fixed amount of memory, not a page's whole flood.
inline constexpr std::size_t max_notification_bytes = 64 * 1024 * 1024;

}  // namespace quorel::bounds
