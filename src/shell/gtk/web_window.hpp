#pragma once
#include "context/settings.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/script_dialogs.hpp"
#include "shell/reload_backoff.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quorel::shell::gtk {

// A top-level GTK window holding one web view, with the app's script bridge in it.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    static std::expected<std::shared_ptr<Window>, std::string> create(App& app, WebKitWebContext* web_context,
                                                                      const context::WindowSettings& settings);
    WebWindow(App app, std::string label);
    ~WebWindow() override;

    const std::string& label() const override { return label_; }
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> hide() override;
    std::expected<void, std::string> set_focus() override;
    bool is_visible() const override;
    void on_window_event(std::function<void(WindowEvent&)> listener) override;
    void deliver_to_page(std::string header_json, std::string payload_json) override;

    GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }
    WebKitWebView* web_view() const { return WEBKIT_WEB_VIEW(web_view_.get()); }

private:
    void build(WebKitWebContext* web_context, const context::WindowSettings& settings);
    bool emit(WindowEventKind kind);  // true when a listener prevented a close
    void handle_bridge_message(JSCValue* message, WebKitScriptMessageReply* reply);
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    gboolean main_frame_load_failed(std::string_view uri);
    void main_frame_committed();
    static void log_refused_navigation(std::string_view target);
    void web_process_ended(WebKitWebProcessTerminationReason reason);

    friend void set_reload_limits_for_tests(Window& window, ReloadLimits limits);

    App app_;  // non-owning
    std::string label_;
    std::string start_address_;  // the one page the main frame shows, as WebKit writes it
    ReloadBackoff reload_backoff_;
    guint reload_source_ = 0;  // the pending reload after the web process ended, if any
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // reset when the window is destroyed
    std::vector<std::function<void(WindowEvent&)>> listeners_;
    glib::Ref<GtkWidget> window_;
    glib::Ref<GtkWidget> web_view_;
    glib::Ref<WebKitUserContentManager> content_manager_;
    std::unique_ptr<ScriptDialogs> dialogs_;  // the page's dialogs; gone before the window
    // Declared last: disconnected before the objects above are released.
    std::vector<glib::SignalConnection> connections_;
};

}  // namespace quorel::shell::gtk
