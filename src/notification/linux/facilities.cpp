// The two notification facilities on Linux: the notification center as a freedesktop Notify call over
// GDBus, the desktop notifier through libnotify. Binding by bundle identifier succeeds when the
// application's desktop entry is installed.
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "notification/delivery_paths.hpp"
#include "notification/notification.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace quorel::notification {

namespace {

constexpr const char* product_name = "Quorel ERP";
constexpr std::string_view delivery_failed = "Could not deliver notification";

// D-Bus carries only valid UTF-8 without NUL; anything else becomes U+FFFD rather than a refused call.
glib::Chars valid_utf8(const std::string& text) {
    return glib::Chars(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

std::vector<std::string> application_directories() {
    std::vector<std::string> data_dirs;
    const auto add_absolute = [&](std::string_view dir) {
        // Relative entries are invalid in the XDG variables and are skipped.
        if (dir.starts_with('/')) data_dirs.emplace_back(dir);
    };
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && *data_home) {
        add_absolute(data_home);
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        add_absolute(std::string(home) + "/.local/share");
    }
    const char* system_dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view rest = (system_dirs && *system_dirs) ? system_dirs : "/usr/local/share:/usr/share";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        add_absolute(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    for (std::string& dir : data_dirs) dir += "/applications";
    return data_dirs;
}

// The identifier names a file; one that could step out of the applications folder is never installed.
bool desktop_entry_exists(const std::string& bundle_id) {
    if (bundle_id.empty() || bundle_id.find('/') != std::string::npos ||
        bundle_id.find("..") != std::string::npos || bundle_id.find('\0') != std::string::npos)
        return false;
    for (const std::string& dir : application_directories()) {
        const std::string entry = dir + "/" + bundle_id + ".desktop";
        struct stat status{};
        if (::stat(entry.c_str(), &status) == 0) return true;
    }
    return false;
}

class LinuxNotificationFacilities final : public NotificationFacilities {
public:
    DeliveryResult bind_sender_application(const std::string& bundle_id) override {
        return bind_process_application(bundle_id, desktop_entry_exists);
    }

    DeliveryResult send_to_notification_center(const std::string& title, const std::string& message) override {
        glib::Error error;
        auto bus = glib::Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!bus) return std::unexpected(std::string(delivery_failed));

        const glib::Chars summary = valid_utf8(title);
        const glib::Chars body = valid_utf8(message);
        const glib::Chars desktop_entry = valid_utf8(macos_bundle_id());
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.get()));
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", product_name, 0u, "", summary.get(), body.get(),
                                             nullptr, &hints, -1);

        // Notify answers at once with an id; nothing waits for the user.
        const glib::Variant reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, error.out()));
        if (!reply) return std::unexpected(std::string(delivery_failed));
        return {};
    }

    DeliveryResult bind_desktop_application(const std::string& bundle_id) override {
        return bind_process_application(bundle_id, desktop_entry_exists);
    }

    DeliveryResult show_desktop_notification(const std::string& summary, const std::string& body,
                                             const std::string& app_name) override {
        // libnotify keeps process-wide state without locking of its own.
        std::lock_guard guard(libnotify_lock_);
        if (!notify_is_initted() && !notify_init(product_name))
            return std::unexpected("libnotify could not be initialised");

        const glib::Chars summary_text = valid_utf8(summary);
        const glib::Chars body_text = valid_utf8(body);
        const glib::Chars app_name_text = valid_utf8(app_name);
        auto notification = glib::Ref<NotifyNotification>::adopt(
            notify_notification_new(summary_text.get(), body_text.get(), nullptr));
        notify_notification_set_app_name(notification.get(), app_name_text.get());

        glib::Error error;
        if (!notify_notification_show(notification.get(), error.out()))
            return std::unexpected(error ? std::string(error->message) : std::string("notification not shown"));
        return {};
    }

private:
    std::mutex libnotify_lock_;
};

}  // namespace

DeliveryEnvironment system_delivery_environment() {
    static LinuxNotificationFacilities facilities;
    return DeliveryEnvironment{
        .terminal_notifier_candidates = terminal_notifier_locations(),
        .osascript = std::filesystem::path(osascript_location),
        .facilities = &facilities,
        .center_app = &notification_center_app(),
        .executable = std::nullopt,
    };
}

DeliveryResult deliver_notification(std::string_view title, std::string_view body) {
    static const DeliveryEnvironment system = system_delivery_environment();
    return deliver_notification(title, body, system);
}

}  // namespace quorel::notification
