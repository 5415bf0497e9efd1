#pragma once
// A real notification server for tests: dunst on the session bus ($DBUS_SESSION_BUS_ADDRESS, shown
// on $DISPLAY) read back through `dunstctl history`, and a session bus on which nothing can be
// started on demand, for runs without any notification server.
#include <chrono>
#include <cstddef>
#include <memory>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "notification/child_process.hpp"

namespace quorel::test {

struct ShownNotification {
    std::string app_name;
    std::string summary;
    std::string body;
    std::string category;
};

// Whether `name` has an owner on the session bus (asked over a private connection, so the
// process's shared bus connection is left alone).
bool session_bus_name_has_owner(const std::string& name);

class NotificationServer {
public:
    // Starts dunst and waits until it owns org.freedesktop.Notifications; throws std::runtime_error
    // when it does not within `timeout`. `dunstrc`, when given, is dunst's whole configuration (rules
    // can, say, set the category of what they match). dunst's own output goes to a log file.
    explicit NotificationServer(const std::string& dunstrc = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // Closes what is on screen, so that it enters the history, and returns `dunstctl history` as JSON.
    nlohmann::json history_json() const;
    // The history, newest first, once it holds at least `count` notifications or `timeout` passed.
    std::vector<ShownNotification> wait_for_history(std::size_t count,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    std::filesystem::path directory_;
    std::optional<notification::ChildProcess> dunst_;
};

// A notification server of our own on the session bus that answers every Notify only after
// `delay`, many at once: a slow server. Started held, it answers nothing until release(): a hung
// server. It runs on a thread and main context of its own, so it answers whatever the test's
// thread is doing.
class SlowNotificationServer {
public:
    // Throws std::runtime_error when it cannot take org.freedesktop.Notifications.
    explicit SlowNotificationServer(std::chrono::milliseconds delay, bool held = false);
    ~SlowNotificationServer();
    SlowNotificationServer(const SlowNotificationServer&) = delete;
    SlowNotificationServer& operator=(const SlowNotificationServer&) = delete;

    // Summaries of the notifications answered so far, in the order they were answered.
    std::vector<std::string> answered() const;
    // The most calls it had received and not yet answered at one time.
    std::size_t most_waiting() const;
    // Calls received so far, answered or not.
    std::size_t received() const;
    // A held server answers what it holds now, and every later call after `delay`.
    void release();
    // From now on it holds every call it receives, until release().
    void hold();

    struct State;

private:
    std::unique_ptr<State> state_;
    std::thread thread_;
};

// A held SlowNotificationServer in a process of its own, so that the calls it holds do not count in
// this process's memory, as a real server's would not. Hold, release and the figures go through a pipe.
class NotificationServerProcess {
public:
    // Throws std::runtime_error when the server does not start.
    NotificationServerProcess();
    ~NotificationServerProcess();
    NotificationServerProcess(const NotificationServerProcess&) = delete;
    NotificationServerProcess& operator=(const NotificationServerProcess&) = delete;

    void hold();
    void release();
    std::size_t received();
    std::vector<std::string> answered();

private:
    std::string command(const std::string& line, bool answered);
    std::optional<notification::ChildProcess> child_;
    notification::FileDescriptor to_child_;
    notification::FileDescriptor from_child_;
    std::string buffered_;
};

// A private dbus-daemon whose configuration lists no service directories. When it stops while it is
// this process's session bus, GLib's shared connection to it is told not to end the process.
class EmptySessionBus {
public:
    // Throws std::runtime_error when the daemon does not print its address within `timeout`.
    explicit EmptySessionBus(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~EmptySessionBus();
    EmptySessionBus(const EmptySessionBus&) = delete;
    EmptySessionBus& operator=(const EmptySessionBus&) = delete;

    // The address to put in DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    std::filesystem::path directory_;
    std::string address_;
    std::optional<notification::ChildProcess> daemon_;
};

}  // namespace quorel::test
