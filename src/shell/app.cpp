/*
 * Implements the running application handle and its builder. Every App copy points at one shared
 * State holding the backend, bridge, windows, event bus and listeners; Builder collects plug-ins,
 * the command handler and the setup hook, and build moves them into a new State on an initialized
 * backend. run hands the backend loop a ready callback that calls launch and then the run handler,
 * while exit posts its work to the main loop and ends the process from there.
 */
#include "shell/app.hpp"

#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quorel::shell {

struct App::State {
    context::AppContext context;
    EventBus events;
    std::mutex authority_lock;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<Bridge> bridge;
    SetupHook setup_hook;
    RunEventHandler run_handler;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
    std::mutex menu_listeners_lock;
    std::vector<MenuEventListener> menu_listeners;

    explicit State(context::AppContext ctx) : context(std::move(ctx)) {}
};

App::App(std::shared_ptr<State> state) : state_(std::move(state)) {}
App::~App() = default;
App::App(const App&) = default;
App::App(App&&) noexcept = default;
App& App::operator=(const App&) = default;
App& App::operator=(App&&) noexcept = default;

// Uses the aliasing constructor with an empty owner: the copy points at the same State but owns
// nothing, so it stays valid only while an owning App lives, and the Bridge held by State can keep
// one without forming an ownership cycle.
App App::borrow() const { return App(std::shared_ptr<State>(std::shared_ptr<State>(), state_.get())); }

context::AppContext& App::context() { return state_->context; }
const context::AppContext& App::context() const { return state_->context; }
EventBus& App::events() { return state_->events; }
std::mutex& App::authority_lock() { return state_->authority_lock; }
Backend& App::backend() { return *state_->backend; }
Bridge& App::bridge() { return *state_->bridge; }
const std::string& App::invoke_key() const { return state_->bridge->invoke_key(); }

// The std::less<> map compares against the string_view directly; an unknown label gives nullptr.
std::shared_ptr<Window> App::get_window(std::string_view label) const {
    auto found = state_->windows.find(label);
    return found == state_->windows.end() ? nullptr : found->second;
}

void App::on_menu_event(MenuEventListener listener) {
    std::lock_guard guard(state_->menu_listeners_lock);
    state_->menu_listeners.push_back(std::move(listener));
}

void App::dispatch_menu_event(const MenuEvent& event) {
    std::vector<MenuEventListener> listeners;
    {
        std::lock_guard guard(state_->menu_listeners_lock);
        // Copied under the lock and called outside it, so a listener may add listeners without
        // deadlock; those added run from the next event on.
        listeners = state_->menu_listeners;
    }
    for (auto& listener : listeners) listener(*this, event);
}

void App::exit(int code) {
    // The run-event handler sees the request and the exit but cannot prevent either.
    state_->backend->post_to_main([self = borrow(), code]() mutable {
        if (self.state_->run_handler) {
            self.state_->run_handler(self, RunEvent::exit_requested);
            self.state_->run_handler(self, RunEvent::exit);
        }
        self.state_->backend->before_exit();
        std::fflush(nullptr);
        std::_Exit(code);
    });
}

std::expected<void, std::string> App::launch() {
    for (const auto& settings : state_->context.settings.windows) {
        if (!settings.create) continue;
        auto window = state_->backend->create_window(*this, settings);
        if (!window) return std::unexpected(window.error());
        state_->windows.insert_or_assign(settings.label, std::move(*window));
    }
    // Windows exist before assets, plug-ins and the setup hook run, so these can find them with
    // get_window; a window error stops launch before any of them, and a repeated label replaces
    // the earlier window.
    state_->context.assets.setup(*this);
    state_->bridge->initialize_plugins();
    if (state_->setup_hook) {
        auto done = state_->setup_hook(*this);
        if (!done) return std::unexpected("error encountered during setup hook: " + done.error());
    }
    return {};
}

void App::run(RunEventHandler handler) {
    // Stored before the loop starts so both the ready callback and exit see it.
    state_->run_handler = std::move(handler);
    state_->backend->run_loop([this] {
        if (auto launched = launch(); !launched) fatal("Failed to setup app: " + launched.error());
        if (state_->run_handler) state_->run_handler(*this, RunEvent::ready);
    });
    // The loop only ends through exit(), which ends the process itself.
    state_->backend->before_exit();
    std::fflush(nullptr);
    std::_Exit(0);
}

TrayIconBuilder::TrayIconBuilder() {
    static std::atomic<std::uint64_t> counter{0};
    // The first builder in process 4321 gets "4321-1", the next "4321-2".
    settings_.id = std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::expected<void, std::string> TrayIconBuilder::build(App& app) {
    if (auto built = app.backend().create_tray(app, settings_); !built) return built;
    // Registered only after the tray exists, so a failed build leaves no listener behind.
    if (settings_.on_menu_event) app.on_menu_event(settings_.on_menu_event);
    return {};
}

// ---- builder --------------------------------------------------------------------------

struct Builder::State {
    std::string invoke_key = make_invoke_key();
    std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins;
    CommandHandler handler;
    SetupHook setup_hook;
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    // The name is read before the move; plugin must not be null, and a repeated name replaces the
    // earlier plug-in.
    std::string name(plugin->name());
    state_->plugins.insert_or_assign(std::move(name), std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    state_->handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    state_->setup_hook = std::move(hook);
    return *this;
}

std::expected<App, std::string> Builder::build(context::AppContext context, std::unique_ptr<Backend> backend) {
    if (!backend) return std::unexpected(std::string("no platform backend"));
    if (!state_) return std::unexpected(std::string("the builder was already used"));
    // An initialize failure leaves state_ in place, so the builder can still be built with another
    // backend.
    if (auto ready = backend->initialize(); !ready) return std::unexpected(ready.error());
    auto app_state = std::make_shared<App::State>(std::move(context));
    app_state->backend = std::move(backend);
    app_state->setup_hook = std::move(state_->setup_hook);
    App app(std::move(app_state));
    // The bridge needs a handle to the finished App, so it is made after it and gets a borrowed
    // one; state_.reset then makes any later build fail as already used.
    app.state_->bridge = std::make_unique<Bridge>(app.borrow(), std::move(state_->invoke_key), std::move(state_->handler),
                                                  std::move(state_->plugins));
    state_.reset();
    return app;
}

}  // namespace quorel::shell
