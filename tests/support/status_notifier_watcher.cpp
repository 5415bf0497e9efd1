/*
 * Stands in for a StatusNotifierWatcher on the session bus, so tests can see which tray items
 * register and read their properties and menus. A State object, shared by the test's thread and a
 * thread of its own, runs a private GLib main context there: it opens its own session bus
 * connection, exports the watcher object, owns the watcher name and serves calls until stop()
 * quits the loop. The constructor blocks on a promise that this thread fulfils once the name is
 * owned or the start has failed. The item list is guarded by a mutex with a condition variable for
 * wait_for_item, while property reads, menu reads and clicks are synchronous calls made from the
 * caller's thread over the same connection.
 */
#include "support/status_notifier_watcher.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "glib/glib_ptr.hpp"

namespace quorel::test {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Items that register with a bus name only live at this path.
constexpr const char* default_item_path = "/StatusNotifierItem";
// Applies to every synchronous call made through call().
constexpr int call_timeout_ms = 15000;

// Introspection data for the one exported interface: its methods are answered by on_method_call,
// its properties by on_get_property, and its signals are sent through State::emit.
constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

using MainContext = glib::Owned<GMainContext, g_main_context_unref>;
using MainLoop = glib::Owned<GMainLoop, g_main_loop_unref>;
using NodeInfo = glib::Owned<GDBusNodeInfo, g_dbus_node_info_unref>;

// No separator is added, so ":1.7" and "/StatusNotifierItem" give ":1.7/StatusNotifierItem", the
// form published in the property and in the signals.
std::string joined(const StatusNotifierItemAddress& item) { return item.bus_name + item.object_path; }

// When reply_type is given, GDBus rejects replies of any other type. Failures carry the method's
// name, e.g. "GetAll: " followed by the GError's message, or "no reply" when there is no GError.
std::expected<glib::Variant, std::string> call(GDBusConnection* connection, const std::string& bus_name,
                                               const std::string& path, const char* interface,
                                               const char* method, GVariant* parameters,
                                               const char* reply_type) {
    glib::Error error;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, bus_name.c_str(), path.c_str(), interface, method, parameters,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
        error.out());
    if (!reply) return std::unexpected(std::string(method) + ": " + (error ? error->message : "no reply"));
    return glib::Variant(reply);
}

std::string lookup_string(GVariant* dict, const char* key) {
    const char* value = nullptr;
    // Accepts either a string or an object path, since Menu is typed as a path; a missing key or
    // any other type gives an empty string.
    if (g_variant_lookup(dict, key, "&s", &value) || g_variant_lookup(dict, key, "&o", &value)) return value;
    return {};
}

}  // namespace

struct StatusNotifierWatcher::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StatusNotifierItemAddress> items;

    // Touched on the watcher's own thread only.
    MainContext context{g_main_context_new()};
    MainLoop loop{g_main_loop_new(context.get(), FALSE)};
    std::vector<guint> name_watches;
    // Fulfilled once only: a second set_value would throw std::future_error, which is what
    // start_reported guards against.
    std::promise<std::string> started;  // empty text once the name is owned, else the failure
    bool start_reported = false;

    // Set before `started` is fulfilled and never changed afterwards; GDBus calls are thread-safe.
    glib::Ref<GDBusConnection> connection;
    std::thread thread;

    void report_start(std::string failure) {
        // Only the first outcome counts, e.g. a lost-name callback after the name was already
        // acquired is ignored.
        if (start_reported) return;
        start_reported = true;
        started.set_value(std::move(failure));
    }

    // No destination, so the signal goes to every listener on the bus; the floating parameters are
    // consumed by the call.
    void emit(const char* signal, GVariant* parameters) {
        g_dbus_connection_emit_signal(connection.get(), nullptr, watcher_path, watcher_interface, signal,
                                      parameters, nullptr);
    }

    void add_item(StatusNotifierItemAddress item) {
        bool watch_owner = false;
        {
            std::lock_guard lock(mutex);
            // A second registration of the same bus name and path changes nothing and emits no
            // signal.
            if (std::ranges::find(items, item) != items.end()) return;
            // Only the first item of a bus name gets an owner watch, so each name is watched once
            // and its vanishing removes all of its items together.
            watch_owner = std::ranges::none_of(items, [&](auto& known) { return known.bus_name == item.bus_name; });
            items.push_back(item);
        }
        // Waiters are woken after the lock is released, so they can take it at once.
        changed.notify_all();
        if (watch_owner) {
            // GLib also calls the vanished handler when the name has no owner at the time of
            // watching, so an item whose name is already gone is removed right after being added.
            name_watches.push_back(g_bus_watch_name_on_connection(
                connection.get(), item.bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                [](GDBusConnection*, const char* name, gpointer self) {
                    static_cast<State*>(self)->remove_items_of(name);
                },
                this, nullptr));
        }
        emit("StatusNotifierItemRegistered", g_variant_new("(s)", joined(item).c_str()));
    }

    void remove_items_of(const std::string& bus_name) {
        std::vector<StatusNotifierItemAddress> gone;
        {
            std::lock_guard lock(mutex);
            // The predicate collects what it removes, so the unregistered signals can be emitted
            // after the lock is released.
            auto [first, last] = std::ranges::remove_if(items, [&](auto& item) {
                if (item.bus_name != bus_name) return false;
                gone.push_back(item);
                return true;
            });
            items.erase(first, last);
        }
        changed.notify_all();
        for (auto& item : gone) emit("StatusNotifierItemUnregistered", g_variant_new("(s)", joined(item).c_str()));
    }

    static void on_method_call(GDBusConnection*, const char* sender, const char*, const char*,
                               const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self_ptr) {
        auto* self = static_cast<State*>(self_ptr);
        const char* service = nullptr;
        // Both methods take one string, so it is read before the method is told apart.
        g_variant_get(parameters, "(&s)", &service);
        if (g_str_equal(method, "RegisterStatusNotifierItem")) {
            // The argument is either an object path on the caller's connection or a bus name.
            StatusNotifierItemAddress item = service[0] == '/'
                ? StatusNotifierItemAddress{sender, service}
                : StatusNotifierItemAddress{service, default_item_path};
            self->add_item(std::move(item));
        } else {
            // A host registration is only announced; nothing about the host is kept.
            self->emit("StatusNotifierHostRegistered", nullptr);
        }
        // Both methods return no value, so the reply is empty.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                     const char* property, GError**, gpointer self_ptr) {
        auto* self = static_cast<State*>(self_ptr);
        if (g_str_equal(property, "RegisteredStatusNotifierItems")) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
            // The lock is held while the list is built, so it never mixes items from before and
            // after a concurrent change.
            std::lock_guard lock(self->mutex);
            for (auto& item : self->items) g_variant_builder_add(&builder, "s", joined(item).c_str());
            return g_variant_builder_end(&builder);
        }
        // A host is always reported as present, whether or not one registered.
        if (g_str_equal(property, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
        return g_variant_new_int32(0);  // ProtocolVersion
    }

    // Body of the watcher's thread: every GLib object it makes is made and released here.
    void run() {
        // Pushed as thread-default so the name owning and watching callbacks set up in serve() are
        // dispatched on this thread's loop.
        g_main_context_push_thread_default(context.get());
        serve();
        // Let pending callbacks of the released objects run before the context goes.
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        // Popped only after the pending callbacks have run, so nothing is left to dispatch on this
        // context.
        g_main_context_pop_thread_default(context.get());
    }

    void serve() {
        glib::Error error;
        // A connection of its own, authenticated as client and registered as a message-bus
        // connection, so closing it at the end leaves the process's shared session connection
        // untouched.
        glib::Chars address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out())};
        // Each failure before the loop reports and returns at once, so the constructor's wait ends
        // without the time-out.
        if (!address) return report_start(std::string("session bus address: ") + error->message);
        connection = glib::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
        if (!connection) return report_start(std::string("session bus: ") + error->message);

        NodeInfo node{g_dbus_node_info_new_for_xml(watcher_xml, error.out())};
        // No set_property handler, since all three properties are read-only.
        static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
        guint registration = g_dbus_connection_register_object(connection.get(), watcher_path,
                                                               node->interfaces[0], &vtable, this, nullptr,
                                                               error.out());
        if (registration == 0) return report_start(std::string("register watcher: ") + error->message);

        guint ownership = g_bus_own_name_on_connection(
            connection.get(), watcher_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const char*, gpointer self) { static_cast<State*>(self)->report_start({}); },
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<State*>(self)->report_start("org.kde.StatusNotifierWatcher is owned by another");
            },
            this, nullptr);

        // Runs until stop() quits it from the caller's thread.
        g_main_loop_run(loop.get());

        // Torn down in reverse: the name is given up before the object goes, and the connection is
        // closed last.
        g_bus_unown_name(ownership);
        for (guint watch : name_watches) g_bus_unwatch_name(watch);
        g_dbus_connection_unregister_object(connection.get(), registration);
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }

    void stop() {
        // The quit is queued on the watcher's context, so it runs on that thread; if the loop has
        // not started yet, it runs at the loop's first iteration.
        g_main_context_invoke(
            context.get(),
            [](gpointer self) -> gboolean {
                g_main_loop_quit(static_cast<State*>(self)->loop.get());
                return G_SOURCE_REMOVE;
            },
            this);
        // When serve() has already returned after a failure, the queued quit never runs and the
        // thread ends on its own.
        thread.join();
    }
};

StatusNotifierWatcher::StatusNotifierWatcher() : state_(std::make_shared<State>()) {
    // The future is taken before the thread starts, so the promise cannot be fulfilled before
    // anyone holds it.
    auto started = state_->started.get_future();
    // The thread gets a raw pointer; state_ keeps the State alive until the destructor has joined
    // it.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
    std::string failure = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready
        ? started.get()
        : std::string("timed out owning org.kde.StatusNotifierWatcher");
    // The destructor does not run when a constructor throws, so the thread is stopped here before
    // throwing.
    if (!failure.empty()) {
        state_->stop();
        throw std::runtime_error("StatusNotifierWatcher: " + failure);
    }
}

StatusNotifierWatcher::~StatusNotifierWatcher() { state_->stop(); }

std::vector<StatusNotifierItemAddress> StatusNotifierWatcher::items() const {
    std::lock_guard lock(state_->mutex);
    // A copy is returned, so the caller can use it while the watcher keeps changing its list.
    return state_->items;
}

std::optional<StatusNotifierItemAddress> StatusNotifierWatcher::wait_for_item(
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked first, so a registered item returns at once; otherwise it waits for
    // a change, ignoring spurious wakeups, and gives the oldest item still present.
    if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->items.empty(); })) return std::nullopt;
    return state_->items.front();
}

std::expected<StatusNotifierItemProperties, std::string> StatusNotifierWatcher::read_properties(
    const StatusNotifierItemAddress& item) const {
    auto reply = call(state_->connection.get(), item.bus_name, item.object_path, "org.freedesktop.DBus.Properties",
                      "GetAll", g_variant_new("(s)", item_interface), "(a{sv})");
    if (!reply) return std::unexpected(reply.error());
    glib::Variant dict{g_variant_get_child_value(reply->get(), 0)};
    StatusNotifierItemProperties properties{
        .id = lookup_string(dict.get(), "Id"),
        .title = lookup_string(dict.get(), "Title"),
        .status = lookup_string(dict.get(), "Status"),
        .tooltip_title = {},
        .icon_name = lookup_string(dict.get(), "IconName"),
        .icon_theme_path = lookup_string(dict.get(), "IconThemePath"),
        .menu_path = lookup_string(dict.get(), "Menu"),
    };
    // ToolTip is (icon name, icon pixmaps, title, description).
    glib::Variant tooltip{g_variant_lookup_value(dict.get(), "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))};
    // A ToolTip of any other type is not found, and tooltip_title stays empty.
    if (tooltip) {
        glib::Variant title{g_variant_get_child_value(tooltip.get(), 2)};
        properties.tooltip_title = g_variant_get_string(title.get(), nullptr);
    }
    return properties;
}

std::expected<std::vector<MenuEntry>, std::string> StatusNotifierWatcher::read_menu(
    const StatusNotifierItemAddress& item) const {
    auto properties = read_properties(item);
    if (!properties) return std::unexpected(properties.error());
    if (properties->menu_path.empty()) return std::unexpected("the item has no Menu property");
    // Root (0), one level deep, every property.
    auto reply = call(state_->connection.get(), item.bus_name, properties->menu_path, menu_interface, "GetLayout",
                      g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return std::unexpected(reply.error());

    // The reply is (revision, layout); the layout is (id, properties, children), and each child is
    // boxed in a variant holding another such layout.
    glib::Variant root{g_variant_get_child_value(reply->get(), 1)};
    glib::Variant children{g_variant_get_child_value(root.get(), 2)};
    std::vector<MenuEntry> entries;
    for (gsize i = 0, n = g_variant_n_children(children.get()); i < n; ++i) {
        glib::Variant boxed{g_variant_get_child_value(children.get(), i)};
        glib::Variant child{g_variant_get_variant(boxed.get())};
        glib::Variant id{g_variant_get_child_value(child.get(), 0)};
        glib::Variant props{g_variant_get_child_value(child.get(), 1)};
        MenuEntry entry;
        entry.id = g_variant_get_int32(id.get());
        entry.label = lookup_string(props.get(), "label");
        // Without a type the entry keeps its default type.
        if (auto type = lookup_string(props.get(), "type"); !type.empty()) entry.type = std::move(type);
        // enabled and visible change only when the item sends them; otherwise the entry's own
        // defaults stand.
        gboolean flag = TRUE;
        if (g_variant_lookup(props.get(), "enabled", "b", &flag)) entry.enabled = flag;
        if (g_variant_lookup(props.get(), "visible", "b", &flag)) entry.visible = flag;
        // Only the exact value "submenu" marks a submenu; for shortcut, only its presence is
        // recorded.
        entry.has_submenu = lookup_string(props.get(), "children-display") == "submenu";
        glib::Variant shortcut{g_variant_lookup_value(props.get(), "shortcut", nullptr)};
        entry.has_shortcut = static_cast<bool>(shortcut);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<void, std::string> StatusNotifierWatcher::click(const StatusNotifierItemAddress& item,
                                                              int menu_entry_id) const {
    auto properties = read_properties(item);
    if (!properties) return std::unexpected(properties.error());
    // Sends the "clicked" event with an int32 0 as data and 0 as timestamp; no reply type is
    // given, so whatever the menu answers counts as success.
    auto reply = call(state_->connection.get(), item.bus_name, properties->menu_path, menu_interface, "Event",
                      g_variant_new("(isvu)", menu_entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

}  // namespace quorel::test
