#pragma once
#include "shell/invocation.hpp"

namespace quorel {

// The application's command handler: desktop_ping and show_native_notification.
bool dispatch_command(shell::Invocation& invocation);

}  // namespace quorel
