#pragma once
// The four delivery paths: terminal-notifier on the caller's thread; the notification center, osascript
// and the desktop notifier each on a helper thread of its own. And the once-only outcome of the sender
// binding.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "notification/notification.hpp"

namespace quorel::notification {

// Holds the outcome of binding the sender application, set by the first notification-center attempt;
// attempts arriving while it is being set wait for it. Never reset.
class NotificationCenterApp {
public:
    template <class Init>
    const DeliveryResult& get_or_init(Init&& init) {
        std::call_once(once_, [&] { outcome_ = std::forward<Init>(init)(); });
        return outcome_;
    }

private:
    std::once_flag once_;
    DeliveryResult outcome_;
};

// Starts the first terminal-notifier found with title, message, default sound and the sender: the app
// bundle when there is one, else the bundle identifier.
DeliveryResult notify_via_terminal_notifier(std::string_view title, std::string_view body,
                                            const std::optional<std::filesystem::path>& app_bundle,
                                            const DeliveryEnvironment& env);

// The process-wide cell used by real deliveries.
NotificationCenterApp& notification_center_app();

// Logs the bundle identifier and binds it; the error names the step and the identifier.
DeliveryResult init_notification_center_app(const std::string& bundle_id, NotificationFacilities& facilities);

DeliveryResult notify_via_notification_center(std::string_view title, std::string_view body,
                                              NotificationFacilities& facilities, NotificationCenterApp& center_app);

DeliveryResult notify_via_osascript(std::string_view title, std::string_view body,
                                    const std::filesystem::path& osascript);

// An AppleScript string literal: quote and backslash escaped, line feed as a blank, carriage return dropped.
std::string applescript_quote(std::string_view text);

DeliveryResult notify_via_desktop_notifier(std::string_view title, std::string_view body,
                                           NotificationFacilities& facilities);

// The inner thread's work of the desktop notifier: bind (outcome ignored), then show.
DeliveryResult send_desktop_notification(const std::string& bundle_id, std::string_view title,
                                         std::string_view body, NotificationFacilities& facilities);

// Runs `work` on a thread of its own and waits for it at once, so the work may borrow the caller's
// texts; the outer error is the system error text of a thread the system refused.
std::expected<DeliveryResult, std::string> run_on_thread(std::function<DeliveryResult()> work);

// The same for one attempt: a refused thread fails it with "<label> thread: " and the system error text.
DeliveryResult run_on_helper_thread(std::string_view label, std::function<DeliveryResult()> work);

}  // namespace quorel::notification
