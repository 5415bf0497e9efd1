#pragma once
// The GTK 3 + WebKitGTK 4.1 + libayatana-appindicator3 backend. Everything here runs on the
// main thread unless it says otherwise.
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/reload_backoff.hpp"
#include "glib/glib_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorel::shell::gtk {

// The scheme of the app's own pages; their origin is quorel://localhost.
inline constexpr const char* app_scheme = "quorel";
inline constexpr const char* app_host = "localhost";

// Deletes its object on the main thread, whichever thread drops the last reference,
// so GObjects held by cross-thread callbacks are released where GTK expects.
void release_on_main(std::function<void()> release);
bool on_main_thread();

class WebWindow;
class TrayIcon;

class GtkBackend final : public Backend {
public:
    GtkBackend();
    ~GtkBackend() override;

    std::expected<void, std::string> initialize() override;
    void post_to_main(std::function<void()> task) override;
    void run_loop(std::function<void()> on_ready) override;
    void quit_loop() override;
    bool loop_running() const override { return loop_running_; }
    std::expected<std::shared_ptr<Window>, std::string> create_window(
        App& app, const context::WindowSettings& settings) override;
    std::expected<void, std::string> create_tray(App& app, const TrayIconSettings& settings) override;
    std::expected<void, std::string> open_uri(const std::string& uri) override;
    void before_exit() override;

    WebKitWebContext* web_context(App& app);

private:
    bool loop_running_ = false;
    glib::Ref<WebKitWebContext> web_context_;
    glib::SignalConnection download_started_;  // declared after the context: disconnected first
    std::unique_ptr<App> scheme_app_;  // non-owning handle the scheme handler serves from
    std::vector<std::unique_ptr<TrayIcon>> trays_;
};

// For tests: the GTK objects behind a window of this backend (null for another backend).
WebKitWebView* web_view_of(Window& window);
GtkWindow* gtk_window_of(Window& window);
// For tests: a shorter back-off of the reload after the web process ended.
void set_reload_limits_for_tests(Window& window, ReloadLimits limits);

}  // namespace quorel::shell::gtk
