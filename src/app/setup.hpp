#pragma once
// The setup hook and the main window's close-to-hide.
#include "shell/app.hpp"

#include <expected>
#include <memory>
#include <string>

namespace quorel {

// Start-up lines, the native-notification listener, the tray, close-to-hide. Runs once on
// the main thread when the loop is ready and the window "main" exists.
std::expected<void, std::string> setup_desktop_shell(shell::App& app);

std::shared_ptr<shell::Window> find_main_window(const shell::App& app);

// Turns a close request of the main window into hiding it.
void hide_main_window_on_close(shell::Window& window, shell::WindowEvent& event);

}  // namespace quorel
