#include "support/shell_harness.hpp"

#include "commands.hpp"
#include "context/embedded.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/shell_plugin.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace quorel::test {

namespace {

struct Pending {
    bool done = false;
    std::expected<std::string, std::string> result = std::unexpected(std::string("not finished"));
};

std::expected<std::string, std::string> to_json(JSCValue* value, GError* error) {
    if (!value) {
        std::string message = error ? error->message : "no value";
        if (error) g_error_free(error);
        return std::unexpected(message);
    }
    std::string json = "undefined";
    if (!jsc_value_is_undefined(value)) {
        char* text = jsc_value_to_json(value, 0);
        json = text ? text : "undefined";
        g_free(text);
    }
    g_object_unref(value);
    return json;
}

}  // namespace

ShellHarness::ShellHarness(HarnessOptions options) {
    context::AppContext ctx = context::build_app_context(context::embedded_assets());
    if (options.adjust_context) options.adjust_context(ctx);

    shell::Builder builder;
    if (options.shell_plugin) builder.plugin(shell::make_shell_plugin());
    if (options.command_handler) builder.invoke_handler(std::move(options.command_handler));
    else builder.invoke_handler([](shell::Invocation& invocation) { return dispatch_command(invocation); });
    if (options.setup_hook) builder.setup(std::move(options.setup_hook));
    auto app = builder.build(std::move(ctx));
    if (!app) throw std::runtime_error("app build failed: " + app.error());
    app_ = std::make_unique<shell::App>(std::move(*app));
    if (auto launched = app_->launch(); !launched) {
        launch_error_ = launched.error();
        return;
    }
    if (WebKitWebView* view = web_view()) {
        load_handler_ = g_signal_connect(view, "load-changed",
                                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                                             if (event == WEBKIT_LOAD_FINISHED) ++static_cast<ShellHarness*>(self)->loads_finished_;
                                         }),
                                         this);
    }
}

ShellHarness::~ShellHarness() {
    if (load_handler_ != 0) g_signal_handler_disconnect(web_view(), load_handler_);
}

WebKitWebView* ShellHarness::web_view(std::string_view label) {
    auto window = app_->get_window(label);
    return window ? shell::gtk::web_view_of(*window) : nullptr;
}

GtkWindow* ShellHarness::window(std::string_view label) {
    auto window = app_->get_window(label);
    return window ? shell::gtk::gtk_window_of(*window) : nullptr;
}

bool ShellHarness::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Wakes at least every 10 ms, so conditions set by other threads are seen.
        guint wake = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        GSource* source = g_main_context_find_source_by_id(nullptr, wake);
        if (source) g_source_destroy(source);
    }
    return true;
}

void ShellHarness::run_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    run_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

bool ShellHarness::wait_for_load(std::chrono::milliseconds timeout) {
    return run_until([&] { return loads_finished_ > 0; }, timeout);
}

std::expected<std::string, std::string> ShellHarness::evaluate(std::string_view script) {
    Pending pending;
    const std::string source(script);
    webkit_web_view_evaluate_javascript(
        web_view(), source.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            p->result = to_json(value, error);
            p->done = true;
        },
        &pending);
    if (!run_until([&] { return pending.done; })) throw std::runtime_error("script did not finish");
    return pending.result;
}

std::expected<std::string, std::string> ShellHarness::call_async(std::string_view body) {
    Pending pending;
    const std::string source(body);
    webkit_web_view_call_async_javascript_function(
        web_view(), source.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            p->result = to_json(value, error);
            p->done = true;
        },
        &pending);
    if (!run_until([&] { return pending.done; })) throw std::runtime_error("async script did not finish");
    return pending.result;
}

std::string ShellHarness::invoke_from_page(std::string_view cmd, std::string_view args_json) {
    const std::string body = "try { return { ok: true, value: await window.__SHELL__.core.invoke(" +
                             nlohmann::json(std::string(cmd)).dump() + ", " + std::string(args_json) +
                             ") }; } catch (e) { return { ok: false, value: e }; }";
    auto result = call_async(body);
    return result ? *result : "error: " + result.error();
}

}  // namespace quorel::test
