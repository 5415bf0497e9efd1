#include "shell/gtk/web_window.hpp"

#include "base/log.hpp"
#include "base/page_bounds.hpp"
#include "context/embedded.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/bridge_message.hpp"
#include "shell/gtk/downloads.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace quorel::shell::gtk {

namespace {

// Where a reply goes: the page's pending promise. Released on the main thread.
struct ReplyTarget {
    WebKitScriptMessageReply* reply;
    JSCContext* js_context;
    std::weak_ptr<int> window_alive;

    ~ReplyTarget() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js_context);
    }

    void send(const std::string& envelope) {
        // A late reply for a window that is gone is dropped.
        if (window_alive.expired()) return;
        // Sent as text and parsed by the page's script: a structured copy would not keep key order.
        JSCValue* value = jsc_value_new_string(js_context, envelope.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

std::shared_ptr<ReplyTarget> make_reply_target(WebKitScriptMessageReply* reply, JSCValue* message,
                                               std::weak_ptr<int> alive) {
    auto* target = new ReplyTarget{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), std::move(alive)};
    return std::shared_ptr<ReplyTarget>(target, [](ReplyTarget* t) { release_on_main([t] { delete t; }); });
}

std::string page_address(const std::string& url) {
    // Window pages are the app's own, relative to quorel://localhost/, unless they name a scheme.
    const auto colon = url.find(':');
    const bool has_scheme =
        colon != std::string::npos && colon > 0 && g_ascii_isalpha(url[0]) &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; });
    if (has_scheme) return url;
    std::string path = url;
    if (!path.starts_with('/')) path.insert(0, "/");
    return std::string(app_scheme) + "://" + app_host + path;
}

// An address as WebKit writes it (scheme case, dot segments, escapes), so that it compares
// exactly with the addresses WebKit reports. The host keeps its case: quorel is not a special scheme.
std::string as_webkit_writes(const std::string& address) {
    auto request = glib::Ref<WebKitURIRequest>::adopt(webkit_uri_request_new(address.c_str()));
    const char* uri = webkit_uri_request_get_uri(request.get());
    return uri ? uri : address;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the app";
    }
    return "ended";
}

// The document events between the script API and the bridge script.
constexpr const char* bridge_call_event = "quorel-bridge-call";
constexpr const char* bridge_reply_event = "quorel-bridge-reply";

// A script text run as the body of a function called with these arguments, written as JSON.
std::string run_with(std::string_view body, std::initializer_list<std::pair<const char*, Json>> arguments) {
    std::string names, values;
    for (const auto& [name, value] : arguments) {
        if (!names.empty()) {
            names += ", ";
            values += ", ";
        }
        names += name;
        values += value.dump();
    }
    return "(function (" + names + ") {\n" + std::string(body) + "\n})(" + values + ");\n";
}

}  // namespace

WebWindow::WebWindow(App app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

WebWindow::~WebWindow() {
    if (reload_source_ != 0) g_source_remove(reload_source_);
    connections_.clear();
    dialogs_.reset();
    if (window_) gtk_widget_destroy(window_.get());
}

std::expected<std::shared_ptr<Window>, std::string> WebWindow::create(App& app, WebKitWebContext* web_context,
                                                                      const context::WindowSettings& settings) {
    if (settings.label.empty()) return std::unexpected(std::string("a window needs a label"));
    auto window = std::make_shared<WebWindow>(app.borrow(), settings.label);
    window->build(web_context, settings);
    return std::shared_ptr<Window>(std::move(window));
}

void WebWindow::build(WebKitWebContext* web_context, const context::WindowSettings& settings) {
    window_ = glib::Ref<GtkWidget>::add(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, static_cast<gint>(settings.width), static_cast<gint>(settings.height));
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_deletable(window, settings.closable);
    gtk_window_set_accept_focus(window, settings.focusable);
    gtk_window_set_focus_on_map(window, settings.focus);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    gtk_window_set_keep_above(window, settings.always_on_top);
    gtk_window_set_keep_below(window, settings.always_on_bottom);
    if (settings.visible_on_all_workspaces) gtk_window_stick(window);

    GdkGeometry geometry{};
    int hints = 0;
    if (settings.min_width || settings.min_height) {
        geometry.min_width = static_cast<gint>(settings.min_width.value_or(0));
        geometry.min_height = static_cast<gint>(settings.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
        geometry.max_width = static_cast<gint>(settings.max_width.value_or(G_MAXINT16));
        geometry.max_height = static_cast<gint>(settings.max_height.value_or(G_MAXINT16));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));

    if (settings.x && settings.y) gtk_window_move(window, static_cast<gint>(*settings.x), static_cast<gint>(*settings.y));
    else if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    // The web view with the bridge. WebKit shows a message handler to every frame of the view,
    // cross-origin ones included, and cannot say which frame posted; so the handler lives in a
    // script world of its own, where no page script sees it. There the bridge script, alone
    // holding the run's key, posts the calls that the script API in the page's world hands it
    // through the top document. Both go into the top frame of the app's own pages only.
    content_manager_ = glib::Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    const std::string world(bridge_world_name);
    const auto& ctx = app_.context();
    if (ctx.settings.global_script_api) {
        const std::string app_pages = std::string(app_scheme) + "://" + app_host + "/*";
        const gchar* const allow_list[] = {app_pages.c_str(), nullptr};
        // No world name is the page's own world.
        const auto add = [&](const std::string& source, const char* world_name) {
            constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
            constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
            WebKitUserScript* script =
                world_name ? webkit_user_script_new_for_world(source.c_str(), frames, time, world_name, allow_list, nullptr)
                           : webkit_user_script_new(source.c_str(), frames, time, allow_list, nullptr);
            webkit_user_content_manager_add_script(content_manager_.get(), script);
            webkit_user_script_unref(script);
        };
        // Known to both scripts and to no page: how the script API learns that the bridge
        // script took a call.
        const std::string taken_key = make_invoke_key();
        add(run_with(context::bridge_script(), {{"invokeKey", app_.invoke_key()},
                                                {"takenKey", taken_key},
                                                {"callEvent", bridge_call_event},
                                                {"replyEvent", bridge_reply_event}}),
            world.c_str());
        add(run_with(ctx.global_script_bundles[0], {{"maxArgumentBytes", bounds::max_argument_bytes},
                                                    {"argumentBytesText", argument_bytes_text()},
                                                    {"takenKey", taken_key},
                                                    {"callEvent", bridge_call_event},
                                                    {"replyEvent", bridge_reply_event}}),
            nullptr);
        add(std::string(ctx.global_script_bundles[1]), nullptr);
    }
    const std::string handler_name(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                           handler_name.c_str(), world.c_str());
    const std::string signal = "script-message-with-reply-received::" + handler_name;
    connections_.push_back(glib::connect(
        content_manager_.get(), signal.c_str(),
        +[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
            static_cast<WebWindow*>(self)->handle_bridge_message(message, reply);
            return TRUE;
        },
        this));

    WebKitSettings* web_settings = webkit_settings_new();
    if (settings.user_agent) webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());
    if (settings.devtools.value_or(false)) webkit_settings_set_enable_developer_extras(web_settings, TRUE);
    if (settings.javascript_disabled) webkit_settings_set_enable_javascript(web_settings, FALSE);
    web_view_ = glib::Ref<GtkWidget>::add(GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                                   "user-content-manager", content_manager_.get(),
                                                                   "settings", web_settings, nullptr)));
    g_object_unref(web_settings);
    if (settings.background_color) {
        const auto& c = *settings.background_color;
        GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(web_view_.get()), &rgba);
    }
    gtk_container_add(GTK_CONTAINER(window), web_view_.get());

    // Script dialogs and print requests are the app's own dialogs, under the user's control.
    dialogs_ = std::make_unique<ScriptDialogs>(ctx.package.name, window, WEBKIT_WEB_VIEW(web_view_.get()));
    connections_.push_back(glib::connect(
        web_view_.get(), "script-dialog",
        +[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
            if (auto& dialogs = static_cast<WebWindow*>(self)->dialogs_) dialogs->script_dialog(dialog);
            return TRUE;
        },
        this));
    connections_.push_back(glib::connect(
        web_view_.get(), "print",
        +[](WebKitWebView*, WebKitPrintOperation* operation, gpointer self) -> gboolean {
            if (auto& dialogs = static_cast<WebWindow*>(self)->dialogs_) dialogs->print(operation);
            return TRUE;
        },
        this));
    for (const char* shown_or_hidden : {"show", "hide"})
        connections_.push_back(glib::connect(
            window, shown_or_hidden,
            +[](GtkWidget*, gpointer self) {
                if (auto& dialogs = static_cast<WebWindow*>(self)->dialogs_) dialogs->follow_window();
            },
            this));

    connections_.push_back(glib::connect(
        web_view_.get(), "decide-policy",
        +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) -> gboolean {
            return static_cast<WebWindow*>(self)->decide_policy(decision, type);
        },
        this));
    connections_.push_back(glib::connect(
        web_view_.get(), "load-failed",
        +[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self) -> gboolean {
            return static_cast<WebWindow*>(self)->main_frame_load_failed(uri ? uri : "");
        },
        this));
    connections_.push_back(glib::connect(
        web_view_.get(), "load-changed",
        +[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebWindow*>(self)->main_frame_committed();
        },
        this));
    connections_.push_back(glib::connect(
        web_view_.get(), "web-process-terminated",
        +[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
            static_cast<WebWindow*>(self)->web_process_ended(reason);
        },
        this));
    connections_.push_back(glib::connect(
        window, "delete-event",
        +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
            return static_cast<WebWindow*>(self)->emit(WindowEventKind::close_requested);
        },
        this));
    connections_.push_back(glib::connect(
        window, "focus-in-event",
        +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
            auto* me = static_cast<WebWindow*>(self);
            // A dialog on screen keeps the focus over its window, as a window manager would see to.
            if (me->dialogs_) me->dialogs_->follow_window();
            me->emit(WindowEventKind::focused);
            return FALSE;
        },
        this));
    connections_.push_back(glib::connect(
        window, "focus-out-event",
        +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
            static_cast<WebWindow*>(self)->emit(WindowEventKind::unfocused);
            return FALSE;
        },
        this));
    connections_.push_back(glib::connect(
        window, "configure-event",
        +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
            static_cast<WebWindow*>(self)->emit(WindowEventKind::resized);
            return FALSE;
        },
        this));
    connections_.push_back(glib::connect(
        window, "destroy",
        +[](GtkWidget*, gpointer self) {
            auto* me = static_cast<WebWindow*>(self);
            me->alive_.reset();
            me->dialogs_.reset();
            me->emit(WindowEventKind::destroyed);
        },
        this));

    start_address_ = as_webkit_writes(page_address(settings.url));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_.get()), start_address_.c_str());
    if (settings.maximized) gtk_window_maximize(window);
    if (settings.fullscreen) gtk_window_fullscreen(window);
    if (settings.visible) {
        gtk_widget_show_all(window_.get());
        if (settings.focus) gtk_window_present(window);
    } else {
        gtk_widget_show(web_view_.get());
    }
}

// The main frame shows the start address and nothing else; a reload of it is fine. WebKit asks
// about a navigation before it starts but does not say whether it is the main frame's or a
// framed page's, so framed pages load as their policy allows, and any other main-frame document
// is refused when its response arrives, before anything of it is shown. No frame's response
// becomes a download.
gboolean WebWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
        return refuse_download_response(response);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (uri && uri == start_address_) return FALSE;
    // Logged by main_frame_load_failed, which WebKit calls for the refused load.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A main-frame load elsewhere that was refused above or failed before its response: the page
// shown stays, without WebKit's error page in its place.
gboolean WebWindow::main_frame_load_failed(std::string_view uri) {
    if (uri == start_address_) return FALSE;
    log_refused_navigation(uri);
    return TRUE;
}

// What commits without a response (about:blank) cannot be refused before: the start address
// is loaded again in its place.
void WebWindow::main_frame_committed() {
    // A new page starts with no listeners of its own.
    app_.bridge().forget_page_listeners(label_);
    const char* uri = webkit_web_view_get_uri(web_view());
    if (uri && uri == start_address_) {
        // The start page again: the user's choice about the old page's dialogs ends with it.
        if (dialogs_) dialogs_->page_started();
        return;
    }
    log_refused_navigation(uri ? uri : "");
    app_.backend().post_to_main([window = weak_from_this()] {
        if (auto self = window.lock(); self && self->alive_)
            webkit_web_view_load_uri(self->web_view(), self->start_address_.c_str());
    });
}

// The page is gone with its process (a crash, WebKit's memory limit): the start address is
// loaded again, at once for the first deaths in a row, then once a minute.
void WebWindow::web_process_ended(WebKitWebProcessTerminationReason reason) {
    if (!alive_) return;
    const auto wait = reload_backoff_.after_death(ReloadBackoff::Clock::now());
    log::line(web_process_ended_line(termination_reason(reason), wait));
    if (!wait) return;  // already on its way
    reload_source_ = g_timeout_add(
        static_cast<guint>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count()),
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<WebWindow*>(data);
            self->reload_source_ = 0;
            if (self->alive_) {
                self->reload_backoff_.reloaded(ReloadBackoff::Clock::now());
                webkit_web_view_load_uri(self->web_view(), self->start_address_.c_str());
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void WebWindow::log_refused_navigation(std::string_view target) {
    log::line("main window navigation refused: " + log::quoted(target));
}

bool WebWindow::emit(WindowEventKind kind) {
    WindowEvent event(kind);
    // Listeners may add listeners; walk a copy.
    auto listeners = listeners_;
    for (auto& listener : listeners) listener(event);
    return event.close_prevented();
}

void WebWindow::on_window_event(std::function<void(WindowEvent&)> listener) { listeners_.push_back(std::move(listener)); }

std::expected<void, std::string> WebWindow::show() {
    if (!alive_) return std::unexpected(std::string("the window is gone"));
    gtk_widget_show_all(window_.get());
    return {};
}

std::expected<void, std::string> WebWindow::hide() {
    if (!alive_) return std::unexpected(std::string("the window is gone"));
    gtk_widget_hide(window_.get());
    return {};
}

std::expected<void, std::string> WebWindow::set_focus() {
    if (!alive_) return std::unexpected(std::string("the window is gone"));
    gtk_window_present(GTK_WINDOW(window_.get()));
    return {};
}

bool WebWindow::is_visible() const { return alive_ && gtk_widget_get_visible(window_.get()); }

void WebWindow::deliver_to_page(std::string header_json, std::string payload_json) {
    if (!alive_) return;
    // Header and payload go as arguments, never into the script's text.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "header", g_variant_new_string(header_json.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // Held here as well: whether the call takes the floating reference or only borrows it, the
    // arguments are released when it is done with them.
    const glib::Variant held(g_variant_ref_sink(g_variant_builder_end(&arguments)));
    webkit_web_view_call_async_javascript_function(
        web_view(),
        "const shell = window.__SHELL_INTERNALS__;\n"
        "if (shell && typeof shell.receive === 'function') shell.receive(header, payload);",
        -1, held.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::handle_bridge_message(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
    auto target = make_reply_target(raw_reply, message, alive_);
    Reply reply([target](bool ok, Json value) {
        Json envelope = {{"ok", ok}, {"value", std::move(value)}};
        std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
        release_on_main([target, text = std::move(text)] { target->send(text); });
    });
    const char* uri = webkit_web_view_get_uri(web_view());
    app_.bridge().handle_message(label_, label_, uri ? uri : "", read_bridge_message(message, app_.bridge().invoke_key()),
                                 std::move(reply));
}

WebKitWebView* web_view_of(Window& window) {
    auto* web_window = dynamic_cast<WebWindow*>(&window);
    return web_window ? web_window->web_view() : nullptr;
}

GtkWindow* gtk_window_of(Window& window) {
    auto* web_window = dynamic_cast<WebWindow*>(&window);
    return web_window ? web_window->gtk_window() : nullptr;
}

void set_reload_limits_for_tests(Window& window, ReloadLimits limits) {
    if (auto* web_window = dynamic_cast<WebWindow*>(&window)) web_window->reload_backoff_ = ReloadBackoff(limits);
}

}  // namespace quorel::shell::gtk
