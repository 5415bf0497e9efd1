// The two notification facilities on Linux, both freedesktop Notify calls over D-Bus: the
// notification center with the desktop-entry and sound hints, the desktop notifier without hints.
// Binding by bundle identifier succeeds when the application's desktop entry is installed.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "notification/delivery_paths.hpp"
#include "notification/notification.hpp"
#include "notification/child_process.hpp"
#include "glib/glib_ptr.hpp"

namespace quorel::notification {

namespace {

constexpr const char* product_name = "Quorel ERP";
constexpr std::string_view delivery_failed = "Could not deliver notification";

// A string value for D-Bus, which carries only valid UTF-8 without NUL: anything else becomes U+FFFD
// rather than a refused call. The text is copied once, into the value; a valid one is not checked twice.
GVariant* string_value(std::string_view text) {
    const auto size = static_cast<gssize>(text.size());
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) {
        return g_variant_new_take_string(g_strndup(text.data(), text.size()));
    }
    return g_variant_new_take_string(g_utf8_make_valid(text.data(), size));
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

struct Hint {
    const char* name;
    std::string value;
};

// One Notify call: its arguments, made on the caller's thread, and where its answer goes.
struct NotifyRequest {
    glib::Variant parameters;
    std::promise<DeliveryResult> answer;
};

// The one owner of the notification D-Bus state: a thread of its own that runs its own main context
// and makes every call there, on a private connection to the session bus. Callers post a request
// and wait for its answer. Calls are asynchronous, so any number are in flight at once and a slow
// server holds up no other delivery; none has a time-out. Nothing reaches the app's main loop.
class Notifier {
public:
    static Notifier& instance() {
        // Never destroyed: deliveries may still be waiting on it while the process exits.
        static auto* notifier = new Notifier;
        return *notifier;
    }

    // Waits without limit for the server's answer; the error is D-Bus's message.
    DeliveryResult notify(std::unique_ptr<NotifyRequest> request) {
        std::future<DeliveryResult> answer = request->answer.get_future();
        bool first = false;
        {
            std::lock_guard guard(posted_lock_);
            first = posted_.empty();
            posted_.push_back(std::move(request));
        }
        // Requests posted behind another one are taken with it.
        if (first) g_main_context_invoke(context_, &Notifier::take_posted, this);
        return answer.get();
    }

private:
    Notifier() : context_(g_main_context_new()) {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        g_main_context_push_thread_default(context_);
        for (;;) g_main_context_iteration(context_, TRUE);
    }

    // Requests are handed over under a lock of our own rather than through the context's, so the
    // hand-over is plain to see (for the thread sanitizer too).
    static gboolean take_posted(gpointer self_raw) {
        auto& self = *static_cast<Notifier*>(self_raw);
        std::vector<std::unique_ptr<NotifyRequest>> taken;
        {
            std::lock_guard guard(self.posted_lock_);
            taken.swap(self.posted_);
        }
        for (auto& request : taken) self.send(std::move(request));
        return G_SOURCE_REMOVE;
    }

    void send(std::unique_ptr<NotifyRequest> request) {
        if (bus_ && !g_dbus_connection_is_closed(bus_.get())) {
            call(std::move(request));
            return;
        }
        waiting_.push_back(std::move(request));
        if (!connecting_) connect();
    }

    // A bus that went away is connected to again on the next request.
    void connect() {
        bus_ = {};
        glib::Error error;
        const glib::Chars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!address) {
            fail_waiting(error ? error->message : "no session bus");
            return;
        }
        connecting_ = true;
        g_dbus_connection_new_for_address(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &Notifier::connected, this);
    }

    static void connected(GObject*, GAsyncResult* result, gpointer self_raw) {
        auto& self = *static_cast<Notifier*>(self_raw);
        self.connecting_ = false;
        glib::Error error;
        self.bus_ = glib::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, error.out()));
        if (!self.bus_) {
            self.fail_waiting(error ? error->message : "no session bus");
            return;
        }
        for (auto& request : std::exchange(self.waiting_, {})) self.call(std::move(request));
    }

    void fail_waiting(const std::string& message) {
        for (auto& request : std::exchange(waiting_, {})) request->answer.set_value(std::unexpected(message));
    }

    void call(std::unique_ptr<NotifyRequest> request) {
        // The call holds the arguments while it sends them; ours go now, so the texts live in one place.
        const glib::Variant parameters = std::move(request->parameters);
        // Notify answers with an id as soon as the server has the notification; nothing waits for the user.
        g_dbus_connection_call(bus_.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify", parameters.get(), G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &Notifier::answered, request.release());
    }

    static void answered(GObject* bus, GAsyncResult* result, gpointer raw) {
        const std::unique_ptr<NotifyRequest> request(static_cast<NotifyRequest*>(raw));
        glib::Error error;
        const glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
        if (reply) {
            request->answer.set_value({});
        } else {
            request->answer.set_value(std::unexpected(error ? std::string(error->message) : "no answer"));
        }
    }

    GMainContext* context_;
    std::mutex posted_lock_;
    std::vector<std::unique_ptr<NotifyRequest>> posted_;
    // Touched only on the notifier's thread.
    glib::Ref<GDBusConnection> bus_;
    bool connecting_ = false;
    std::vector<std::unique_ptr<NotifyRequest>> waiting_;
};

DeliveryResult notify(std::string_view app_name, std::string_view summary, std::string_view body,
                      const std::vector<Hint>& hints) {
    GVariantBuilder hint_values;
    g_variant_builder_init(&hint_values, G_VARIANT_TYPE("a{sv}"));
    for (const Hint& hint : hints) g_variant_builder_add(&hint_values, "{sv}", hint.name, string_value(hint.value));
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("(susssasa{sv}i)"));
    g_variant_builder_add_value(&arguments, string_value(app_name));
    g_variant_builder_add(&arguments, "u", 0u);
    g_variant_builder_add(&arguments, "s", "");
    g_variant_builder_add_value(&arguments, string_value(summary));
    g_variant_builder_add_value(&arguments, string_value(body));
    g_variant_builder_add(&arguments, "as", nullptr);
    g_variant_builder_add_value(&arguments, g_variant_builder_end(&hint_values));
    g_variant_builder_add(&arguments, "i", -1);
    auto request = std::make_unique<NotifyRequest>();
    request->parameters = glib::Variant(g_variant_ref_sink(g_variant_builder_end(&arguments)));
    try {
        return Notifier::instance().notify(std::move(request));
    } catch (const std::system_error& refused) {
        // The system would not start the notifier's thread.
        return std::unexpected("notifier thread: " + system_error_text(refused.code().value()));
    }
}

class LinuxNotificationFacilities final : public NotificationFacilities {
public:
    DeliveryResult bind_sender_application(const std::string& bundle_id) override {
        return bind_process_application(bundle_id, desktop_entry_exists);
    }

    DeliveryResult send_to_notification_center(std::string_view title, std::string_view message) override {
        const DeliveryResult sent = notify(product_name, title, message,
                                           {{"desktop-entry", macos_bundle_id()}, {"sound-name", "message-new-instant"}});
        if (!sent) return std::unexpected(std::string(delivery_failed));
        return {};
    }

    DeliveryResult bind_desktop_application(const std::string& bundle_id) override {
        return bind_process_application(bundle_id, desktop_entry_exists);
    }

    DeliveryResult show_desktop_notification(std::string_view summary, std::string_view body,
                                             std::string_view app_name) override {
        return notify(app_name, summary, body, {});
    }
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
