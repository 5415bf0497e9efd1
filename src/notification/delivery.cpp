// The delivery chain: four paths in a fixed order, the first success wins.
#include <string>

#include "base/log.hpp"
#include "notification/delivery_paths.hpp"
#include "notification/notification.hpp"
#include "notification/text.hpp"
#include "quorel/build_settings.hpp"

namespace quorel::notification {

namespace {

// Used when the caller's title trims to nothing. The body's default is a single blank, which
// normalised returns untrimmed, so an empty body still reaches every path as a non-empty text.
constexpr std::string_view default_title = "Quorel ERP";
constexpr std::string_view default_body = " ";

// The enumerators are listed in the order deliver_notification tries the paths.
enum class DeliveryPath { terminal_notifier, notification_center, osascript, desktop_notifier };

std::string_view label(DeliveryPath path) {
    switch (path) {
        case DeliveryPath::terminal_notifier: return "terminal-notifier";
        case DeliveryPath::notification_center: return "notification-center";
        case DeliveryPath::osascript: return "osascript";
        case DeliveryPath::desktop_notifier: return "desktop-notifier";
    }
    // Reached only for a value outside the four enumerators; the label is then empty.
    return {};
}

// The error returned when all four paths fail; it ends with the build's run command in backquotes.
std::string advice_text() {
    return "no notification path worked. 1) Do Not Disturb OFF  2) System Settings \u2192 Notifications \u2192 "
           "**Quorel ERP** \u2192 Allow  3) brew install terminal-notifier  4) restart `" +
           std::string(build_settings::run_command) + "`";
}

// A view into the caller's text or the built-in default: nothing is copied.
std::string_view normalised(std::string_view text, std::string_view fallback) {
    // Whatever trim_white_space leaves of the text. When that is empty, the fallback is returned
    // as it stands, untrimmed.
    const std::string_view trimmed = trim_white_space(text);
    return trimmed.empty() ? fallback : trimmed;
}

// Logs the outcome of one path; true when it was a success.
bool report(DeliveryPath path, const DeliveryResult& result) {
    // Each failure is logged here with its path's label. The chain's final error is only the
    // advice text, so the reasons for the failures are found in the log alone.
    if (!result) {
        log::line(std::string(label(path)) + " failed: " + result.error());
        return false;
    }
    log::line("notification shown via " + std::string(label(path)));
    // Only an osascript success adds a second log line.
    if (path == DeliveryPath::osascript)
        log::line("osascript OK \u2014 also enable **Script Editor** under Notifications if no banner");
    return true;
}

// The shared error for the two paths that need facilities when the environment gives none. The
// attempt is still made and logged rather than skipped.
DeliveryResult missing_facilities() { return std::unexpected("no notification facility"); }

}  // namespace

DeliveryResult deliver_notification(std::string_view title_text, std::string_view body_text,
                                    const DeliveryEnvironment& env) {
    // Every attempt's helper thread is joined at once, so each borrows these views.
    const std::string_view title = normalised(title_text, default_title);
    const std::string_view body = normalised(body_text, default_body);

    // Found once, before the chain, and used only by the terminal-notifier path. An environment
    // naming an executable searches from it.
    const auto app_bundle = env.executable ? find_app_bundle(*env.executable) : find_app_bundle();
    // The path is tried only when a candidate is found; notify_via_terminal_notifier looks the
    // tool up again itself. Unlike the other three paths, it runs on the caller's thread.
    if (find_terminal_notifier(env.terminal_notifier_candidates)) {
        if (report(DeliveryPath::terminal_notifier, notify_via_terminal_notifier(title, body, app_bundle, env)))
            return {};
    }

    // An environment without a cell of its own shares the process-wide one, so all such calls
    // share one binding outcome.
    NotificationCenterApp& center_app = env.center_app ? *env.center_app : notification_center_app();
    NotificationFacilities* facilities = env.facilities;

    // The references captured by `&` stay valid because run_on_helper_thread joins its thread
    // before returning.
    const DeliveryResult via_center = run_on_helper_thread(label(DeliveryPath::notification_center), [&, title, body] {
        return facilities ? notify_via_notification_center(title, body, *facilities, center_app) : missing_facilities();
    });
    if (report(DeliveryPath::notification_center, via_center)) return {};

    const DeliveryResult via_osascript = run_on_helper_thread(
        label(DeliveryPath::osascript), [&env, title, body] { return notify_via_osascript(title, body, env.osascript); });
    if (report(DeliveryPath::osascript, via_osascript)) return {};

    // The facilities pointer is copied into the lambda, so a null one is checked on the helper
    // thread.
    const DeliveryResult via_desktop = run_on_helper_thread(label(DeliveryPath::desktop_notifier), [facilities, title, body] {
        return facilities ? notify_via_desktop_notifier(title, body, *facilities) : missing_facilities();
    });
    if (report(DeliveryPath::desktop_notifier, via_desktop)) return {};

    // Reached only after all four paths have logged their failures.
    return std::unexpected(advice_text());
}

}  // namespace quorel::notification
