#pragma once
#include "app/commands.hpp"
#include "shell/events.hpp"

#include <string>

namespace quorel {

// Listener of the web event "native-notification": returns at once; the delivery runs on a detached
// thread, at most bounds::max_concurrent_event_deliveries at once, later events waiting in order.
void handle_native_notification_event(const shell::Event& event);
void deliver_event_notification(std::string title, std::string body);

// The same with a given delivery (tests).
void handle_native_notification_event(const shell::Event& event, DeliverFunction deliver);
void deliver_event_notification(std::string title, std::string body, const DeliverFunction& deliver);

}  // namespace quorel
