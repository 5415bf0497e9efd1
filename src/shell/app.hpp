#pragma once
// The portable face of our web-view shell: the builder, the running App, windows, menus,
// the tray icon and plug-ins. Platform code lives behind `Backend` (shell/backend.hpp).
#include "context/app_context.hpp"
#include "shell/events.hpp"
#include "shell/invocation.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::shell {

class App;
class Backend;
class Bridge;

// This shell layer's own version, answered by plugin:app|shell_version.
inline constexpr std::string_view shell_version = "0.1.0";

// ---- windows --------------------------------------------------------------------------

enum class WindowEventKind {
    close_requested,
    resized,
    moved,
    focused,
    unfocused,
    destroyed,
    scale_factor_changed,
    theme_changed,
    file_drop,
};

// One event of a window. Only a close request can be prevented.
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

// A window together with its web view. Methods are called on the main thread.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual bool is_visible() const = 0;
    // Hands one event to the script API of the page in the window: the header {event, handlers}
    // names the page listeners it is for, the payload is the emitted value's JSON text.
    virtual void deliver_to_page(std::string header_json, std::string payload_json) = 0;
    // Listeners run on the main thread, in registration order; any may prevent a close.
    virtual void on_window_event(std::function<void(WindowEvent&)> listener) = 0;
};

// ---- menus and the tray icon ----------------------------------------------------------

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

struct Menu {
    std::vector<MenuItem> items;
};

// The id text of the activated menu item.
struct MenuEvent {
    std::string id;
};

using MenuEventListener = std::function<void(App&, const MenuEvent&)>;

// RGBA pixels, four bytes a pixel.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct TrayIconSettings {
    std::string id;
    std::optional<Menu> menu;
    std::optional<std::string> tooltip;
    std::optional<Image> icon;
    bool icon_as_template = false;
    bool menu_on_left_click = true;
    MenuEventListener on_menu_event;
};

class TrayIconBuilder {
public:
    // A generated id: the process number and a per-process counter from 1, joined by "-".
    TrayIconBuilder();
    explicit TrayIconBuilder(std::string id) { settings_.id = std::move(id); }
    TrayIconBuilder& menu(Menu menu) { settings_.menu = std::move(menu); return *this; }
    TrayIconBuilder& tooltip(std::string text) { settings_.tooltip = std::move(text); return *this; }
    TrayIconBuilder& icon(Image image) { settings_.icon = std::move(image); return *this; }
    TrayIconBuilder& icon_as_template(bool on) { settings_.icon_as_template = on; return *this; }
    TrayIconBuilder& menu_on_left_click(bool on) { settings_.menu_on_left_click = on; return *this; }
    TrayIconBuilder& on_menu_event(MenuEventListener listener) {
        settings_.on_menu_event = std::move(listener);
        return *this;
    }
    const TrayIconSettings& settings() const { return settings_; }
    // Puts the icon in the status area; the app keeps it for the rest of the run.
    std::expected<void, std::string> build(App& app);

private:
    TrayIconSettings settings_;
};

// ---- plug-ins -------------------------------------------------------------------------

// A plug-in answers the commands "plugin:<name>|<command>". It runs on the async runtime's
// workers, must answer through the invocation's reply, and returns false for a command it does
// not know (the shell then rejects the call with "Command <cmd> not found").
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual void initialize(App&) {}
    virtual bool handle(App& app, Invocation& invocation) = 0;
};

// ---- run events -----------------------------------------------------------------------

enum class RunEvent { ready, exit_requested, exit };
using RunEventHandler = std::function<void(App&, RunEvent)>;

// ---- the running application ----------------------------------------------------------

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// A handle of the running application. The one returned by Builder::build owns it; the shell's
// own parts hold non-owning copies (borrow()), so an App& stays usable wherever it is passed.
class App {
public:
    ~App();
    App(const App&);
    App(App&&) noexcept;
    App& operator=(const App&);
    App& operator=(App&&) noexcept;
    App borrow() const;

    context::AppContext& context();
    const context::AppContext& context() const;
    EventBus& events();
    // The authority behind its one lock; every bridge check holds it only for the look-up.
    std::mutex& authority_lock();

    std::shared_ptr<Window> get_window(std::string_view label) const;

    // Application-wide menu-event listeners (the tray's among them).
    void on_menu_event(MenuEventListener listener);
    void dispatch_menu_event(const MenuEvent& event);

    // Asks the event loop to end the process with this exit code; from any thread.
    void exit(int code);

    // The ready step of the loop, on the main thread: creates the configured windows, runs the
    // asset provider's set-up and the setup hook. An error text is fatal for the caller:
    // "Failed to setup app: " + text.
    std::expected<void, std::string> launch();

    // Runs the event loop on the calling (main) thread; never returns.
    [[noreturn]] void run(RunEventHandler handler);

    Backend& backend();
    Bridge& bridge();
    const std::string& invoke_key() const;

private:
    friend class Builder;
    struct State;
    explicit App(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// ---- the builder ----------------------------------------------------------------------

class Builder {
public:
    // Draws this run's invoke key (fatal when the OS random source fails).
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);

    // Builds the app on the platform backend (the GTK one in this program).
    std::expected<App, std::string> build(context::AppContext context);
    // The same on a given backend.
    std::expected<App, std::string> build(context::AppContext context, std::unique_ptr<Backend> backend);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorel::shell
