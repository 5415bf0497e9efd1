#pragma once
// Main-loop waiting and script evaluation in a web view's top frame, on the main thread.
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::test {

using namespace std::chrono_literals;

// Runs the default main context until `done` holds; false after `timeout`.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
// Runs the default main context for `duration`.
void iterate_for(std::chrono::milliseconds duration);

// A script's value as JSON text ("undefined" for no value) or its error; nullopt if it did
// not finish within the timeout.
using ScriptOutcome = std::optional<std::expected<std::string, std::string>>;
// An empty world is the page's own.
ScriptOutcome evaluate_script(WebKitWebView* view, std::string_view script, std::chrono::milliseconds timeout = 20s,
                              std::string_view world = {});
// Awaits a function body that may use await.
ScriptOutcome call_async_script(WebKitWebView* view, std::string_view body, std::chrono::milliseconds timeout = 20s,
                                std::string_view world = {});

// The same as parsed JSON (undefined: null); a script error or time-out fails the test.
nlohmann::json evaluate(WebKitWebView* view, const std::string& script);
nlohmann::json call_async(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = 20s);
// Polls the expression until it is truthy.
bool wait_for(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds timeout = 20s);
bool load_and_wait(WebKitWebView* view, const std::string& uri);

}  // namespace quorel::test
