#pragma once
#include "commands.hpp"
#include "shell/events.hpp"

#include <string>

namespace quorel {

// Listener of the web event "native-notification": delivers on a detached thread of its own.
void handle_native_notification_event(const shell::Event& event);
void deliver_event_notification(std::string title, std::string body);

// The same with a given delivery (tests).
void handle_native_notification_event(const shell::Event& event, DeliverFunction deliver);
void deliver_event_notification(std::string title, std::string body, const DeliverFunction& deliver);

}  // namespace quorel
