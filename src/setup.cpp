/*
 * Prepares the desktop shell: it logs where the app bundle and terminal-notifier were found,
 * registers the native-notification listener, puts up the tray icon and turns a close request on
 * the main window into hiding it. utf8_lossy lets a bundle path that is not valid UTF-8 still go
 * into a log line.
 */
#include "setup.hpp"

#include "log.hpp"
#include "notification/notification.hpp"
#include "notification_event.hpp"
#include "quorel/build_settings.hpp"
#include "shell/fatal.hpp"
#include "tray.hpp"

namespace quorel {

namespace {

// The path as text; byte sequences that are not UTF-8 become U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three,
        // 11110xxx four; a lone continuation byte or any other value gives 0, which is invalid.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        bool valid = length != 0 && i + length <= bytes.size();
        std::uint32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        if (valid && ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
                      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF))
            valid = false;
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\uFFFD";
            // Only one byte is skipped, so each bad byte gets its own U+FFFD: C0 80 (an overlong
            // form of code 0, below 0x80) becomes two replacement characters, one for C0 and one
            // for the lone 80.
            ++i;
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<shell::Window> find_main_window(const shell::App& app) { return app.get_window("main"); }

void hide_main_window_on_close(shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested) return;
    // Marks the event so the close is not carried out; the result of hide is ignored.
    event.prevent_close();
    (void)window.hide();
}

std::expected<void, std::string> setup_desktop_shell(shell::App& app) {
    const std::string bundle_id = notification::macos_bundle_id();
    if (auto bundle = notification::find_app_bundle()) {
        log::line("App bundle: " + utf8_lossy(bundle->native()) +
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

    // Each event goes to handle_native_notification_event, which starts its own delivery thread,
    // so the listener returns at once.
    app.events().listen("native-notification", [](const shell::Event& event) { handle_native_notification_event(event); });

    shell::Menu menu = build_tray_menu();
    // A tray failure is returned at once, and the main window then gets no close listener.
    if (auto built = build_tray_icon(app, std::move(menu)); !built) return built;

    auto window = find_main_window(app);
    // A missing "main" window ends the program through shell::fatal.
    if (!window) shell::fatal("main webview window must exist");
    window->on_window_event([window](shell::WindowEvent& event) { hide_main_window_on_close(*window, event); });
    return {};
}

}  // namespace quorel
