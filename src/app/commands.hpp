#pragma once
#include "notification/notification.hpp"
#include "shell/async_runtime.hpp"
#include "shell/invocation.hpp"

#include <functional>
#include <string_view>

namespace quorel {

// Shows one notification; the production one is notification::deliver_notification.
using DeliverFunction =
    std::function<notification::DeliveryResult(std::string_view title, std::string_view body)>;

// The application's command handler: desktop_ping and show_native_notification. A handled call
// is moved out of `invocation` and answered exactly once; any other name is left untouched.
bool dispatch_command(shell::Invocation& invocation);

// The same on a given runtime and delivery (tests).
bool dispatch_command(shell::Invocation& invocation, shell::AsyncRuntime& runtime, DeliverFunction deliver);

}  // namespace quorel
