/*
 * Builds the real app from the context of the embedded assets, launches it and counts finished
 * loads of its main view; the other methods drive the main loop and run scripts in that view
 * through the web_view_script helpers. Options may change the context, leave out the shell plugin,
 * replace the command handler or add a setup hook before the build. A failed build throws, while a
 * failed launch is kept in launch_error() and leaves no load handler connected.
 */
#include "support/shell_harness.hpp"

#include "app/commands.hpp"
#include "context/embedded.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/shell_plugin.hpp"
#include "support/web_view_script.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quorel::test {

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
    // A failed launch is recorded rather than thrown, so tests can check its error; the
    // constructor returns before any load handler is connected.
    if (auto launched = app_->launch(); !launched) {
        launch_error_ = launched.error();
        return;
    }
    if (WebKitWebView* view = web_view()) {
        load_handler_ = g_signal_connect(view, "load-changed",
                                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                                             // Every finished load counts, reloads and navigations
                                             // included; the harness is passed as the handler's
                                             // data, which is why the destructor disconnects it.
                                             if (event == WEBKIT_LOAD_FINISHED) ++static_cast<ShellHarness*>(self)->loads_finished_;
                                         }),
                                         this);
    }
}

ShellHarness::~ShellHarness() {
    // Disconnects only when a handler was connected, which never happens after a failed launch.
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
    return iterate_until(done, timeout);
}

void ShellHarness::run_for(std::chrono::milliseconds duration) { iterate_for(duration); }

bool ShellHarness::wait_for_load(std::chrono::milliseconds timeout) {
    // A load that finished before this call already satisfies the wait, since the count only ever
    // grows.
    return run_until([&] { return loads_finished_ > 0; }, timeout);
}

std::expected<std::string, std::string> ShellHarness::evaluate(std::string_view script) {
    auto outcome = evaluate_script(web_view(), script);
    // A script that never finishes throws; a script that throws in the page comes back as the
    // unexpected value instead.
    if (!outcome) throw std::runtime_error("script did not finish");
    return *outcome;
}

std::expected<std::string, std::string> ShellHarness::call_async(std::string_view body, std::string_view world) {
    auto outcome = call_async_script(web_view(), body, 20s, world);
    if (!outcome) throw std::runtime_error("async script did not finish");
    return *outcome;
}

std::string ShellHarness::invoke_from_page(std::string_view cmd, std::string_view args_json) {
    // The command becomes a quoted JSON string, so quotes in it are escaped, while args_json is
    // pasted in raw: invoke_from_page("ping") runs invoke("ping", {}). A rejection is caught in
    // the page and returned as ok false.
    const std::string body = "try { return { ok: true, value: await window.__SHELL__.core.invoke(" +
                             nlohmann::json(std::string(cmd)).dump() + ", " + std::string(args_json) +
                             ") }; } catch (e) { return { ok: false, value: e }; }";
    auto result = call_async(body);
    // Only a failure of the async call itself, not the invoke's rejection, turns into the "error:
    // " text.
    return result ? *result : "error: " + result.error();
}

}  // namespace quorel::test
