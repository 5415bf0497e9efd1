#pragma once
// The tray icon: its menu, its tooltip, its menu actions.
#include "shell/app.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quorel {

inline constexpr std::string_view tray_tooltip = "Quorel ERP";
inline constexpr std::string_view test_notification_title = "Quorel ERP";
inline constexpr std::string_view test_notification_body = "Test notification \u2014 app is running in the background (tray).";

shell::Menu build_tray_menu();
shell::TrayIconBuilder& set_tray_tooltip(shell::TrayIconBuilder& builder);

// The tray icon from the context's default window icon, with the menu on left click.
std::expected<void, std::string> build_tray_icon(shell::App& app, shell::Menu menu);

// Application-wide menu-event listener: acts on the three tray ids, ignores every other id.
void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event);

}  // namespace quorel
