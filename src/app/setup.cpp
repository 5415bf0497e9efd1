/*
 * Setup hook and main-window helpers: logs whether an app bundle and terminal-notifier were found,
 * registers the native-notification listener, builds the tray, then hooks the main window so that
 * closing it hides it. The steps run in this order, and a tray failure returns before the window
 * hook is added.
 */
#include "app/setup.hpp"

#include "base/log.hpp"
#include "notification/notification.hpp"
#include "app/notification_event.hpp"
#include "quorel/build_settings.hpp"
#include "shell/fatal.hpp"
#include "app/tray.hpp"
#include "base/utf8.hpp"

namespace quorel {

std::shared_ptr<shell::Window> find_main_window(const shell::App& app) { return app.get_window("main"); }

void hide_main_window_on_close(shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested) return;
    // Cancelling the close keeps the window and the app alive; the hide result is ignored, so a
    // failed hide leaves the window shown.
    event.prevent_close();
    (void)window.hide();
}

std::expected<void, std::string> setup_desktop_shell(shell::App& app) {
    const std::string bundle_id = notification::macos_bundle_id();
    if (auto bundle = notification::find_app_bundle()) {
        log::line("App bundle: " + utf8::lossy(bundle->native()) +
                  " (enable Notifications for **Quorel ERP** in System Settings)");
    } else {
        log::line("No .app bundle found (bundle id: " + bundle_id + "). Run via `" +
                  std::string(build_settings::run_command) + "` or open the built .app.");
    }
    if (notification::find_terminal_notifier()) {
        log::line("terminal-notifier: installed");
    } else {
        log::line("tip: `brew install terminal-notifier` improves notification delivery on macOS");
    }

    app.events().listen("native-notification", [](const shell::Event& event) { handle_native_notification_event(event); });

    shell::Menu menu = build_tray_menu();
    if (auto built = build_tray_icon(app, std::move(menu)); !built) return built;

    auto window = find_main_window(app);
    if (!window) shell::fatal("main webview window must exist");
    // The handler captures the shared_ptr by value, so it keeps the window referenced for as long
    // as the handler is stored.
    window->on_window_event([window](shell::WindowEvent& event) { hide_main_window_on_close(*window, event); });
    return {};
}

}  // namespace quorel
