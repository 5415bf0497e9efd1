#pragma once
#include "context/app_context.hpp"

#include <cstddef>
#include <string_view>

namespace quorel {

// One Uzbek sentence: starting the application failed.
inline constexpr std::string_view start_failure_text = "Ilovani ishga tushirib bo'lmadi";

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Builds the application context on the thread "generated context creation" with the given
// stack and waits for it; a thread that cannot be created is fatal.
context::AppContext create_app_context(context::EmbeddedAssets assets,
                                       std::size_t stack_size = context_thread_stack_size);

// The whole start-up and, through the event loop, the whole life of the app; never returns.
[[noreturn]] void run_desktop_app();

}  // namespace quorel
