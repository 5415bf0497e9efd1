// The bridge's message handling on a display-less backend, with the real context, the
// link-opening plug-in and the application's command handler (deliveries recorded): every
// call is answered exactly once; a wrong key or a malformed message stops at the door with
// its text, a refused call gets the access-control text; argument text over its bound or with
// a NUL byte never runs; whatever reaches a page is JSON.
//
// Input: a flags byte (bit 0: the right key; bit 1: malformed; bits 2-3: the page, the app's
// own, the clinic's or the page line; bit 4: take a table key, chosen by the next byte, and
// append the command line to it; bit 5: argument text over its bound, left unread), then
// lines: command, arguments, window label, web-view label, page URL.
#include "check.hpp"
#include "recording.hpp"
#include "app/commands.hpp"
#include "context/app_context.hpp"
#include "context/embedded.hpp"
#include "quorel/build_settings.hpp"
#include "shell/async_runtime.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/shell_plugin.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorel;
using namespace std::chrono_literals;

namespace {

// What reaches the fuzzing (main) thread: tasks posted to it, answers, page messages.
struct Mailbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    std::vector<std::pair<bool, shell::Json>> answers;
    std::vector<std::pair<std::string, std::string>> page_messages;  // header, payload
    std::vector<std::string> opened;

    void post(std::function<void()> task) {
        std::lock_guard guard(lock);
        tasks.push_back(std::move(task));
        changed.notify_all();
    }
};

class FakeWindow final : public shell::Window {
public:
    FakeWindow(std::string label, Mailbox& mailbox) : label_(std::move(label)), mailbox_(mailbox) {}
    const std::string& label() const override { return label_; }
    std::expected<void, std::string> show() override { return {}; }
    std::expected<void, std::string> hide() override { return {}; }
    std::expected<void, std::string> set_focus() override { return {}; }
    bool is_visible() const override { return true; }
    void deliver_to_page(std::string header_json, std::string payload_json) override {
        std::lock_guard guard(mailbox_.lock);
        mailbox_.page_messages.emplace_back(std::move(header_json), std::move(payload_json));
    }
    void on_window_event(std::function<void(shell::WindowEvent&)>) override {}

private:
    std::string label_;
    Mailbox& mailbox_;
};

class FakeBackend final : public shell::Backend {
public:
    explicit FakeBackend(Mailbox& mailbox) : mailbox_(mailbox) {}
    void post_to_main(std::function<void()> task) override { mailbox_.post(std::move(task)); }
    void run_loop(std::function<void()> on_ready) override { on_ready(); }
    void quit_loop() override {}
    bool loop_running() const override { return true; }
    std::expected<std::shared_ptr<shell::Window>, std::string> create_window(
        shell::App&, const context::WindowSettings& settings) override {
        return std::make_shared<FakeWindow>(settings.label, mailbox_);
    }
    std::expected<void, std::string> create_tray(shell::App&, const shell::TrayIconSettings&) override { return {}; }
    std::expected<void, std::string> open_uri(const std::string& uri) override {
        std::lock_guard guard(mailbox_.lock);
        mailbox_.opened.push_back(uri);
        return {};
    }

private:
    Mailbox& mailbox_;
};

struct World {
    Mailbox mailbox;
    shell::AsyncRuntime runtime{2};
    shell::App app;
    std::vector<std::string> keys;

    World() : app(build()) {
        fuzz::check(app.launch().has_value(), "the app launches on the fake backend");
        for (const auto& [key, entries] : app.context().authority.tables().allowed_table) keys.push_back(key);
    }

    shell::App build() {
        shell::Builder builder;
        builder.plugin(shell::make_shell_plugin());
        builder.invoke_handler([this](shell::Invocation& invocation) {
            return dispatch_command(invocation, runtime, [](std::string_view, std::string_view) {
                return notification::DeliveryResult{};
            });
        });
        auto built = builder.build(context::build_app_context(context::embedded_assets()),
                                   std::make_unique<FakeBackend>(mailbox));
        fuzz::check(built.has_value(), "the app builds on the fake backend");
        return std::move(*built);
    }

    // Runs posted tasks on this thread until the call is answered, then what is left.
    void settle() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::unique_lock guard(mailbox.lock);
        for (;;) {
            while (!mailbox.tasks.empty()) {
                auto task = std::move(mailbox.tasks.front());
                mailbox.tasks.pop_front();
                guard.unlock();
                task();
                guard.lock();
            }
            if (!mailbox.answers.empty()) return;
            fuzz::check(mailbox.changed.wait_until(guard, deadline, [&] {
                return !mailbox.tasks.empty() || !mailbox.answers.empty();
            }), "every bridge call is answered");
        }
    }
};

std::string_view next_line(std::string_view& rest) {
    auto [line, after] = fuzz::split_pair(rest);
    rest = after;
    return line;
}

}  // namespace

// Built before the first input, so its cost is not timed as part of one.
World* the_world = nullptr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    the_world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& world = *the_world;
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest = fuzz::as_text(data + 2, size - 2);
    shell::BridgeMessage message;
    message.cmd = next_line(rest);
    if (flags & 16) message.cmd = world.keys[data[1] % world.keys.size()] + message.cmd;
    message.args = next_line(rest);
    message.key = flags & 1 ? world.app.invoke_key() : std::string(next_line(rest));
    message.malformed = (flags & 2) != 0;
    message.args_too_large = (flags & 32) != 0;
    const std::string window(next_line(rest)), webview(next_line(rest));
    const std::string pages[] = {"quorel://localhost/index.html", std::string(build_settings::production_clinic) + "/", std::string(rest)};
    const std::string page = pages[std::min((flags >> 2) & 3, 2)];

    {
        std::lock_guard guard(world.mailbox.lock);
        world.mailbox.answers.clear();
        world.mailbox.page_messages.clear();
    }
    shell::Reply reply([&mailbox = world.mailbox](bool ok, shell::Json value) {
        std::lock_guard guard(mailbox.lock);
        mailbox.answers.emplace_back(ok, std::move(value));
        mailbox.changed.notify_all();
    });
    const std::string command = message.cmd;
    const bool right_key = message.key == world.app.invoke_key();
    const bool malformed = message.malformed;
    const bool too_large = message.args_too_large;
    const bool args_have_nul = message.args.find('\0') != std::string::npos;
    world.app.bridge().handle_message(window, webview, page, std::move(message), std::move(reply));
    world.settle();

    std::lock_guard guard(world.mailbox.lock);
    const auto& answers = world.mailbox.answers;
    fuzz::check(answers.size() == 1, "one answer per call");
    const auto& [ok, value] = answers[0];
    if (!right_key)
        fuzz::check(!ok && value == "bridge call refused: missing or wrong invoke key", "the key refusal", fuzz::shown(value));
    else if (malformed)
        fuzz::check(!ok && value == "malformed bridge message", "the malformed-message refusal", fuzz::shown(value));
    else if (!ok && value.is_string() && value.get<std::string>().ends_with(" not allowed by ACL"))
        fuzz::check(value == "Command " + command + " not allowed by ACL", "the refusal names the command", fuzz::shown(value));
    if (right_key && !malformed && (too_large || args_have_nul))
        fuzz::check(!ok, "argument text past the bound or with a NUL never runs", fuzz::shown(value));
    if (right_key && !malformed && too_large && ok == false && value.is_string() &&
        !value.get<std::string>().ends_with(" not allowed by ACL"))
        fuzz::check(value == shell::argument_bytes_text(), "the byte-bound refusal", fuzz::shown(value));
    for (const auto& [header, payload] : world.mailbox.page_messages) {
        const auto json = shell::Json::parse(header, nullptr, false);
        fuzz::check(json.is_object() && json.contains("event") && json.contains("handlers") &&
                        json["handlers"].is_array() && !json["handlers"].empty(),
                    "page events name their listeners", header);
        fuzz::check(!shell::Json::parse(payload, nullptr, false).is_discarded(), "page event payloads are JSON",
                    payload);
    }
    world.mailbox.page_messages.clear();
    world.mailbox.answers.clear();
    world.app.bridge().forget_page_listeners(window);
    return 0;
}
