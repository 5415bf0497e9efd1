/*
 * Starts and drives notification servers for tests. There is a real dunst process read through
 * dunstctl, an in-process D-Bus server that answers Notify after a delay or holds its answers, a
 * private dbus-daemon with no names taken, and a helper process driven by line commands over
 * pipes. Child processes are stopped with SIGTERM and then reaped, and temporary directories are
 * removed on destruction. SlowNotificationServer runs its own GMainContext on a thread. Its
 * counters sit under State::lock, while held and held_answers are changed only on that thread,
 * through g_main_context_invoke.
 */
#include "support/notification_server.hpp"

#include "support/paths.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "glib/glib_ptr.hpp"

namespace quorel::test {

namespace {

using notification::ChildProcess;
using notification::ChildStream;
using notification::FileDescriptor;

// Runs a program and returns its standard output; throws when it cannot run or fails.
std::string output_of(const std::vector<std::string>& command) {
    auto out = notification::open_pipe();
    if (!out) throw std::runtime_error(out.error());
    auto child = ChildProcess::spawn(command.front(), command, {ChildStream::null_device(), ChildStream::to(out->write), {}});
    // The parent closes its copy of the write end, so read_to_end sees end of file once the child
    // exits rather than blocking forever.
    out->write.close();
    if (!child) throw std::runtime_error(command.front() + ": " + child.error());
    std::string text = notification::read_to_end(out->read);
    const auto status = child->wait();
    if (!status || !notification::exited_successfully(*status))
        throw std::runtime_error(command.front() + " " + command.at(1) + " failed");
    return text;
}

std::string data_string(const nlohmann::json& entry, const char* key) {
    if (!entry.contains(key)) return {};
    // Each dunstctl history field is an object holding "data"; a missing key or a missing "data"
    // gives an empty string.
    return entry.at(key).value("data", std::string());
}

void stop(std::optional<ChildProcess>& child) {
    if (!child) return;
    ::kill(child->pid(), SIGTERM);
    (void)child->wait();
    // Resetting leaves the optional empty, so a second stop returns at once.
    child.reset();
}

}  // namespace

bool session_bus_name_has_owner(const std::string& name) {
    glib::Error error;
    // A private connection is opened rather than the shared one, so closing it below affects
    // nothing else.
    const glib::Chars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) return false;
    auto bus = glib::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    if (!bus) return false;
    const glib::Variant reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        error.out()));
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    // No address, no connection or no reply each count as not owned.
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

NotificationServer::NotificationServer(const std::string& dunstrc, std::chrono::milliseconds timeout) {
    directory_ = make_temporary_directory("quorel-dunst");
    const std::filesystem::path log_path = directory_ / "dunst.log";
    // dunst's standard output and standard error both go to this one log file.
    FileDescriptor log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The tests make GLib criticals fatal for themselves and the app. dunst is the peer, not code
    // under test: under load it logs criticals of its own, which must not kill it mid-test.
    std::vector<std::string> command = {"env", "-u", "G_DEBUG", "/usr/bin/dunst"};
    if (!dunstrc.empty()) {
        // The config is written only when given; an empty string leaves dunst to find its own.
        std::ofstream(directory_ / "dunstrc") << dunstrc;
        command.insert(command.end(), {"-config", (directory_ / "dunstrc").string()});
    }
    auto started = ChildProcess::spawn("/usr/bin/env", command,
                                       {ChildStream::null_device(), ChildStream::to(log), ChildStream::to(log)});
    if (!started) throw std::runtime_error("dunst: " + started.error());
    dunst_.emplace(*std::move(started));

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 20 ms until dunst owns the name or the timeout passes, in which case dunst is
    // stopped before throwing.
    while (!session_bus_name_has_owner("org.freedesktop.Notifications")) {
        if (std::chrono::steady_clock::now() > deadline) {
            stop(dunst_);
            throw std::runtime_error("dunst did not take org.freedesktop.Notifications; see " + log_path.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

NotificationServer::~NotificationServer() {
    stop(dunst_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

nlohmann::json NotificationServer::history_json() const {
    (void)output_of({"/usr/bin/dunstctl", "close-all"});
    return nlohmann::json::parse(output_of({"/usr/bin/dunstctl", "history"}));
}

std::vector<ShownNotification> NotificationServer::wait_for_history(std::size_t count,
                                                                    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<ShownNotification> shown;
    while (true) {
        shown.clear();
        const nlohmann::json history = history_json();
        // Entries are read from the first element of the top-level "data" array.
        for (const nlohmann::json& entry : history.at("data").at(0))
            shown.push_back({data_string(entry, "appname"), data_string(entry, "summary"), data_string(entry, "body"),
                             data_string(entry, "category")});
        // At the deadline it returns whatever it found, even if fewer than count, so callers must
        // check the size.
        if (shown.size() >= count || std::chrono::steady_clock::now() > deadline) return shown;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct SlowNotificationServer::State {
    std::chrono::milliseconds delay;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // serve sets the promise once: empty text on success, the problem otherwise.
    std::promise<std::string> ready;  // empty text once the name is ours

    mutable std::mutex lock;
    std::vector<std::string> answered;
    // waiting counts calls received but not yet answered; most_waiting keeps its maximum.
    std::size_t waiting = 0;
    std::size_t most_waiting = 0;
    std::size_t received = 0;
    // Ids start at 1 and are handed out in answer order, not arrival order.
    guint32 next_id = 1;
    // Touched on the server's thread only.
    bool held = false;
    std::vector<GSource*> held_answers;

    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

// Notify's fourth in-argument, at index 3, is the summary that on_method_call reads.
constexpr const char* notifications_xml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
    <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
    <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
  </method>
</interface></node>)";

// Owns its reference to the invocation until it answers.
struct PendingAnswer {
    SlowNotificationServer::State* state;
    GDBusMethodInvocation* invocation;
    std::string summary;
    // The destructor drops the invocation only if it was never answered, for example when a held
    // timer is freed unattached.
    ~PendingAnswer() {
        if (invocation) g_object_unref(invocation);
    }
};

gboolean answer_later(gpointer raw) {
    auto* pending = static_cast<PendingAnswer*>(raw);
    guint32 id = 0;
    {
        std::lock_guard guard(pending->state->lock);
        pending->state->answered.push_back(pending->summary);
        --pending->state->waiting;
        id = pending->state->next_id++;
    }
    // return_value consumes the reference, so exchange nulls the pointer and the destructor has
    // nothing left to drop.
    g_dbus_method_invocation_return_value(std::exchange(pending->invocation, nullptr), g_variant_new("(u)", id));
    return G_SOURCE_REMOVE;
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer raw) {
    auto* state = static_cast<SlowNotificationServer::State*>(raw);
    const char* summary = nullptr;
    // "&s" borrows the string from parameters; it is copied into PendingAnswer's std::string
    // before the call returns.
    g_variant_get_child(parameters, 3, "&s", &summary);
    {
        std::lock_guard guard(state->lock);
        state->most_waiting = std::max(state->most_waiting, ++state->waiting);
        ++state->received;
    }
    // Held: a timer that is attached only on release.
    GSource* timer = g_timeout_source_new(state->held ? 0u : static_cast<guint>(state->delay.count()));
    g_source_set_callback(timer, answer_later, new PendingAnswer{state, invocation, summary},
                          [](gpointer pending) { delete static_cast<PendingAnswer*>(pending); });
    if (state->held) {
        // Until release, held_answers holds the only reference to the unattached source.
        state->held_answers.push_back(timer);
        return;
    }
    g_source_attach(timer, state->context);
    // The context now owns the source, which is freed after answer_later returns G_SOURCE_REMOVE.
    g_source_unref(timer);
}

gboolean release_held(gpointer raw) {
    auto* state = static_cast<SlowNotificationServer::State*>(raw);
    state->held = false;
    // The list is emptied before attaching, so the destructor never drops these sources a second
    // time.
    for (GSource* timer : std::exchange(state->held_answers, {})) {
        g_source_attach(timer, state->context);
        g_source_unref(timer);
    }
    return G_SOURCE_REMOVE;
}

void serve(SlowNotificationServer::State* state) {
    // While this context is the thread default, the connection and registration dispatch into it,
    // and only this thread iterates it.
    g_main_context_push_thread_default(state->context);
    glib::Error error;
    const glib::Chars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    glib::Ref<GDBusConnection> bus;
    if (address)
        bus = glib::Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
    if (!bus) {
        // On failure the thread ends without running the loop; the constructor then joins it and
        // throws.
        state->ready.set_value(error ? error->message : "no session bus");
        g_main_context_pop_thread_default(state->context);
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notifications_xml, nullptr);
    // Static, because the registration keeps using the vtable pointer for as long as it lives.
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    const guint registration = g_dbus_connection_register_object(
        bus.get(), "/org/freedesktop/Notifications", node->interfaces[0], &vtable, state, nullptr, error.out());
    g_dbus_node_info_unref(node);
    // 4: do not queue; 1: the name is ours.
    const glib::Variant owned(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, error.out()));
    guint32 outcome = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &outcome);
    // A registration id of 0 means the object could not be registered.
    if (registration == 0 || outcome != 1) {
        state->ready.set_value("could not take org.freedesktop.Notifications");
    } else {
        state->ready.set_value({});
        g_main_loop_run(state->loop);
    }
    // Runs after the loop quits from the destructor, or right after a failed name request.
    if (registration != 0) g_dbus_connection_unregister_object(bus.get(), registration);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    g_main_context_pop_thread_default(state->context);
}

}  // namespace

SlowNotificationServer::SlowNotificationServer(std::chrono::milliseconds delay, bool held)
    : state_(std::make_unique<State>()) {
    state_->delay = delay;
    state_->held = held;
    std::future<std::string> ready = state_->ready.get_future();
    thread_ = std::thread(serve, state_.get());
    // Blocks until serve has taken the name or failed, so a constructed server already owns the
    // name.
    if (std::string problem = ready.get(); !problem.empty()) {
        thread_.join();
        throw std::runtime_error(problem);
    }
}

SlowNotificationServer::~SlowNotificationServer() {
    // The quit runs on the server's own context, so the loop stops from its own thread.
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    thread_.join();
    // Never released: the calls go unanswered with the connection.
    for (GSource* timer : state_->held_answers) g_source_unref(timer);
}

void SlowNotificationServer::hold() {
    g_main_context_invoke(
        state_->context,
        [](gpointer raw) -> gboolean {
            // held changes only on the server thread, so on_method_call reads it without the lock.
            static_cast<State*>(raw)->held = true;
            return G_SOURCE_REMOVE;
        },
        state_.get());
}

void SlowNotificationServer::release() { g_main_context_invoke(state_->context, release_held, state_.get()); }

std::size_t SlowNotificationServer::received() const {
    std::lock_guard guard(state_->lock);
    return state_->received;
}

std::vector<std::string> SlowNotificationServer::answered() const {
    std::lock_guard guard(state_->lock);
    return state_->answered;
}

std::size_t SlowNotificationServer::most_waiting() const {
    std::lock_guard guard(state_->lock);
    return state_->most_waiting;
}

EmptySessionBus::EmptySessionBus(std::chrono::milliseconds timeout) {
    directory_ = make_temporary_directory("quorel-bus");
    const std::filesystem::path config = directory_ / "session.conf";
    // The bus listens on a fresh unix socket inside the temporary directory and lets any client
    // own any name and send anywhere.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << directory_.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

    auto out = notification::open_pipe();
    if (!out) throw std::runtime_error(out.error());
    auto started = ChildProcess::spawn(
        "/usr/bin/dbus-daemon", {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
        {ChildStream::null_device(), ChildStream::to(out->write), {}});
    // The write end is closed here so that a daemon which dies shows up as end of file on the read
    // below.
    out->write.close();
    if (!started) throw std::runtime_error("dbus-daemon: " + started.error());
    daemon_.emplace(*std::move(started));

    // The daemon prints its address as one line once it listens.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string printed;
    while (printed.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{out->read.get(), POLLIN, 0};
        char buffer[512];
        ssize_t n = 0;
        // A timeout, a poll failure or end of file stops the daemon and removes the directory
        // before throwing, since no destructor runs for a constructor that throws.
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
            (n = ::read(out->read.get(), buffer, sizeof buffer)) <= 0) {
            stop(daemon_);
            std::filesystem::remove_all(directory_);
            throw std::runtime_error("dbus-daemon printed no address");
        }
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    // Only the first printed line is kept as the address.
    address_ = printed.substr(0, printed.find('\n'));
}

EmptySessionBus::~EmptySessionBus() {
    // GLib's shared connection ends the process when its bus goes away; this bus going is expected.
    if (const char* current = std::getenv("DBUS_SESSION_BUS_ADDRESS"); current && address_ == current) {
        if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
    }
    stop(daemon_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace quorel::test

namespace quorel::test {

NotificationServerProcess::NotificationServerProcess() {
    auto in = notification::open_pipe();
    auto out = notification::open_pipe();
    if (!in || !out) throw std::runtime_error("notification server process: no pipe");
    const std::filesystem::path program = binary_dir / "tests" / "notification_server_process";
    auto child = ChildProcess::spawn(program, {program.string()},
                                     {ChildStream::to(in->read), ChildStream::to(out->write), {}});
    in->read.close();
    // The parent closes the child's ends so each side sees end of file once the other goes.
    out->write.close();
    if (!child) throw std::runtime_error("notification server process: " + child.error());
    child_.emplace(std::move(*child));
    to_child_ = std::move(in->write);
    from_child_ = std::move(out->read);
    // An empty line sends nothing and only reads the child's first line, which must be "ready".
    if (const std::string first = command("", true); first != "ready")
        throw std::runtime_error("notification server process: " + first);
}

NotificationServerProcess::~NotificationServerProcess() {
    to_child_.close();  // its input ends, and so does it
    if (child_) (void)child_->wait();
}

// Sends `line` (unless empty); with `answered`, reads one line back.
std::string NotificationServerProcess::command(const std::string& line, bool answered) {
    if (!line.empty()) {
        const std::string text = line + "\n";
        // Loops over partial writes until the whole line, with its newline, is sent.
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::write(to_child_.get(), text.data() + sent, text.size() - sent);
            if (n <= 0) throw std::runtime_error("notification server process: it went away");
            sent += static_cast<std::size_t>(n);
        }
    }
    if (!answered) return {};
    for (;;) {
        // buffered_ keeps any bytes past the returned line, so a read that brings two lines saves
        // the second for the next call.
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string reply = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return reply;
        }
        char chunk[65536];
        const ssize_t n = ::read(from_child_.get(), chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("notification server process: it went away");
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

// hold and release expect no reply, so no line is read back.
void NotificationServerProcess::hold() { command("hold", false); }
void NotificationServerProcess::release() { command("release", false); }

std::size_t NotificationServerProcess::received() {
    // Each status query sends one line and parses the JSON reply; parse throws on malformed text
    // and at throws on a missing field.
    return nlohmann::json::parse(command("status", true)).at("received").get<std::size_t>();
}

std::vector<std::string> NotificationServerProcess::answered() {
    return nlohmann::json::parse(command("status", true)).at("answered").get<std::vector<std::string>>();
}

}  // namespace quorel::test
