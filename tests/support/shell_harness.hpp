#pragma once
// The real app, built in-process from a real context on the GTK backend, with its main
// web view reachable from the test. Each test case is its own process (own display and bus).
#include "context/app_context.hpp"
#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorel::test {

using namespace std::chrono_literals;

struct HarnessOptions {
    // Changes to the real context before the app is built (policy, window URL, assets, ...).
    std::function<void(context::AppContext&)> adjust_context;
    // The command handler; empty = the app's own dispatch_command.
    shell::CommandHandler command_handler;
    // The setup hook; empty = none (the shell alone, no tray).
    shell::SetupHook setup_hook;
    bool shell_plugin = true;
};

class ShellHarness {
public:
    explicit ShellHarness(HarnessOptions options = {});
    ~ShellHarness();

    shell::App& app() { return *app_; }
    // The error of the ready step (window creation, setup hook), if it failed.
    const std::string& launch_error() const { return launch_error_; }
    WebKitWebView* web_view(std::string_view label = "main");
    GtkWindow* window(std::string_view label = "main");

    // Spins the main loop until `done` holds or the time is up; false on time-out.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
    void run_for(std::chrono::milliseconds duration);
    // Waits until the main view has finished loading a page.
    bool wait_for_load(std::chrono::milliseconds timeout = 30s);

    // Evaluates a script in the page; its value as JSON ("undefined" for no value), or the error.
    std::expected<std::string, std::string> evaluate(std::string_view script);
    // Runs an async function body in the page (may await); its value as JSON, or the rejection's message.
    // An empty world is the page's own; shell::bridge_world_name is the bridge script's.
    std::expected<std::string, std::string> call_async(std::string_view body, std::string_view world = {});
    // __SHELL__.core.invoke(cmd, args) from the page: {"ok":true,"value":..} or {"ok":false,"value":..}.
    std::string invoke_from_page(std::string_view cmd, std::string_view args_json = "{}");

private:
    std::unique_ptr<shell::App> app_;
    std::string launch_error_;
    int loads_finished_ = 0;
    gulong load_handler_ = 0;
};

}  // namespace quorel::test
