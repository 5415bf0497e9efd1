#pragma once
// What the shell needs from a platform: an event loop on the main thread, windows with web
// views, a tray icon and a way to open links. The GTK backend is in shell/gtk/.
#include "context/settings.hpp"
#include "shell/app.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quorel::shell {

class Backend {
public:
    virtual ~Backend() = default;

    // Connects to the display; an error ends the build.
    virtual std::expected<void, std::string> initialize() { return {}; }

    // Runs `task` on the main thread, soon; callable from any thread, never waits for it.
    virtual void post_to_main(std::function<void()> task) = 0;
    // Runs the event loop on the calling thread; `on_ready` runs once, first, inside it.
    // Returns when quit_loop() was called.
    virtual void run_loop(std::function<void()> on_ready) = 0;
    virtual void quit_loop() = 0;
    virtual bool loop_running() const = 0;

    // A window with its web view on the window's page; bridge calls of the page go to
    // app.bridge(), pages of the app's own origin are served from app.context().
    virtual std::expected<std::shared_ptr<Window>, std::string> create_window(
        App& app, const context::WindowSettings& settings) = 0;
    virtual std::expected<void, std::string> create_tray(App& app, const TrayIconSettings& settings) = 0;
    // Hands a URI to the desktop's default handler for its scheme (no shell involved).
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
    // Last clean-up before the process ends (temporary files).
    virtual void before_exit() {}
};

// The backend of this platform (GTK 3 + WebKitGTK on Linux). Builder::build(context), which
// uses it, is defined with it, so only programs that link the platform backend can call it.
std::unique_ptr<Backend> make_platform_backend();

}  // namespace quorel::shell
