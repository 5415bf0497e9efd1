#pragma once
// Native notification delivery: one notification through the chain of four paths.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::notification {

// Success, or one UTF-8 error text.
using DeliveryResult = std::expected<void, std::string>;

// The platform's two notification facilities. Implementations are called from many threads at once.
// Texts are borrowed for the call: a delivery holds its title and body once.
class NotificationFacilities {
public:
    virtual ~NotificationFacilities() = default;

    // User-notification center: bind the sender application by bundle identifier (once per process),
    // then send with title, message and the default sound.
    virtual DeliveryResult bind_sender_application(const std::string& bundle_id) = 0;
    virtual DeliveryResult send_to_notification_center(std::string_view title, std::string_view message) = 0;

    // Desktop notifier: bind the application, then show a notification.
    virtual DeliveryResult bind_desktop_application(const std::string& bundle_id) = 0;
    virtual DeliveryResult show_desktop_notification(std::string_view summary, std::string_view body,
                                                     std::string_view app_name) = 0;
};

class NotificationCenterApp;

// What one delivery runs against. system_delivery_environment() gives the real one; tests point the
// outside programs at fakes and pass fake facilities.
struct DeliveryEnvironment {
    std::vector<std::filesystem::path> terminal_notifier_candidates = {};
    std::filesystem::path osascript = {};
    NotificationFacilities* facilities = nullptr;
    // The outcome of the sender binding; the process-wide cell unless a test brings its own.
    NotificationCenterApp* center_app = nullptr;
    // Executable whose enclosing bundle is the terminal-notifier sender; absent: the running one.
    std::optional<std::filesystem::path> executable = std::nullopt;
};

// The fixed tool locations, the Linux facilities and the process-wide sender binding.
DeliveryEnvironment system_delivery_environment();

// Tries terminal-notifier, the notification center, osascript and the desktop notifier in order.
DeliveryResult deliver_notification(std::string_view title, std::string_view body);
DeliveryResult deliver_notification(std::string_view title, std::string_view body, const DeliveryEnvironment& env);

// The process's bundle identity: the identifier bound by the sender binding, "com.apple.Terminal"
// after a failed binding, "com.quorel.erp" before any.
std::string macos_bundle_id();

// The process-wide sender binding, made at most once: a repeat is refused. `known` says whether an
// application with that identifier is installed; it is asked only by the first binding.
DeliveryResult bind_process_application(const std::string& bundle_id, bool (*known)(const std::string&));

// The enclosing ".app" directory of the running executable, or of the given executable path.
std::optional<std::filesystem::path> find_app_bundle();
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable);

// The first of the candidate locations where something exists (links followed).
std::optional<std::filesystem::path> find_terminal_notifier();
std::optional<std::filesystem::path> find_terminal_notifier(const std::vector<std::filesystem::path>& candidates);

// The fixed locations of the outside programs.
std::vector<std::filesystem::path> terminal_notifier_locations();
inline constexpr std::string_view osascript_location = "/usr/bin/osascript";

}  // namespace quorel::notification
