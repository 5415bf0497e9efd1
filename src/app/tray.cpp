/*
 * Builds the tray icon from the app context's default window icon with a three-item menu, and
 * routes menu clicks by item id: show and focus the main window, send a test notification, or
 * exit. A missing icon is returned as an error rather than being fatal.
 */
#include "app/tray.hpp"

#include "notification/notification.hpp"
#include "quorel/build_settings.hpp"
#include "app/setup.hpp"

namespace quorel {

shell::Menu build_tray_menu() {
    // These ids must match the strings handle_tray_menu_event compares; an id it does not know
    // does nothing.
    return shell::Menu{{
        {"tray_open", "Open / Show", true, std::nullopt},
        {"tray_test_notification", "Test notification", true, std::nullopt},
        {"tray_quit", "Quit", true, std::nullopt},
    }};
}

shell::TrayIconBuilder& set_tray_tooltip(shell::TrayIconBuilder& builder) {
    return builder.tooltip(std::string(tray_tooltip));
}

std::expected<void, std::string> build_tray_icon(shell::App& app, shell::Menu menu) {
    const auto& icon = app.context().default_window_icon;
    if (!icon)
        return std::unexpected("default window icon missing \u2014 run `" +
                               std::string(build_settings::make_icons_command) + " <path-to.png>` from repo root");
    // The RGBA bytes are copied into the shell image; the context keeps its own icon.
    shell::Image image{icon->width, icon->height, {icon->rgba.begin(), icon->rgba.end()}};

    shell::TrayIconBuilder builder;
    builder.menu(std::move(menu));
    set_tray_tooltip(builder);
    builder.icon(std::move(image)).icon_as_template(false).menu_on_left_click(true).on_menu_event(handle_tray_menu_event);
    return builder.build(app);
}

void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event) {
    if (event.id == "tray_open") {
        // Without a main window, Open does nothing.
        auto window = find_main_window(app);
        if (!window) return;
        // Either may fail; neither stops the other.
        (void)window->show();
        (void)window->set_focus();
    } else if (event.id == "tray_test_notification") {
        // On purpose on the main thread: the chain logs its own lines, the result is not ours.
        (void)notification::deliver_notification(test_notification_title, test_notification_body);
    } else if (event.id == "tray_quit") {
        app.exit(0);
    }
}

}  // namespace quorel
