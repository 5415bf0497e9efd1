#pragma once
// Start-page relay tests: a fixture HTTP server for framed pages, the start page in a bare web
// view (optionally with a scripted stand-in bridge), the real app built in this process, and
// script evaluation in a web view's top frame. Everything runs on the main thread.
#include "shell/app.hpp"
#include "support/shell_harness.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

typedef struct _SoupServer SoupServer;

namespace quorel::test {

using namespace std::chrono_literals;

// Runs the default main context until `done` holds; false after `timeout`.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
// Runs the default main context for `duration`.
void iterate_for(std::chrono::milliseconds duration);

// Serves tests/fixtures/start_page/ on 127.0.0.1 (two ports, two origins) and on 127.0.0.2.
class FixtureServer {
public:
    FixtureServer();
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    std::string origin_a() const;      // http://127.0.0.1:<port a>
    std::string origin_b() const;      // http://127.0.0.1:<port b>
    std::string other_host() const;    // http://127.0.0.2:<port>
    std::string child(const std::string& origin) const { return origin + "/child.html"; }

private:
    SoupServer* server_ = nullptr;
    int port_a_ = 0, port_b_ = 0, port_other_ = 0;
};

// Script in the top frame. `evaluate` gives the expression's value as JSON (undefined: null);
// `call_async` awaits a function body that may use await. Both fail the test on a script error.
nlohmann::json evaluate(WebKitWebView* view, const std::string& script);
nlohmann::json call_async(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = 20s);
// Polls the expression until it is truthy.
bool wait_for(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds timeout = 20s);
bool load_and_wait(WebKitWebView* view, const std::string& uri);

// ---- talking to the framed fixture page (tests/fixtures/start_page/child.html) ----------

std::string escaped(const std::string& text);  // for a query value
// A relay request: v 1, t "invoke", id, cmd and, unless null, payload.
nlohmann::json invoke_request(const nlohmann::json& id, const std::string& cmd,
                              const nlohmann::json& payload = nlohmann::json());
// Has the framed page post `message` to the start page.
void drive(WebKitWebView* view, const nlohmann::json& message);
// Script text: the framed page's reports of replies to request `id`.
std::string reply_filter(const nlohmann::json& id);
// Waits for the one report of the reply to request `id`: {kind, from, data, page}.
nlohmann::json reply_to(WebKitWebView* view, const nlohmann::json& id);
// Waits until the fixture page at `origin` has loaded in the frame.
bool frame_loaded(WebKitWebView* view, const std::string& origin);

// Added at document start to the top frame of a view: collects the fixture pages' reports in
// window.__reports, the origin of every message in window.__origins, and the page's
// console.info/warn calls (arguments as text) in window.__console.
extern const char* const report_collector_script;
// A stand-in for window.__SHELL__ driven from the test through window.__fake (calls, emits,
// behaviour per command: {resolve: v} | {reject: v} | {pending: true}; emitReject).
extern const char* const fake_bridge_script;

// The embedded start page, served on quorel://localhost with the development policy (so that
// it may frame 127.0.0.1), in a web view without the shell's bridge.
class BareStartPage {
public:
    explicit BareStartPage(bool with_fake_bridge);
    ~BareStartPage();
    WebKitWebView* view() const { return view_; }
    bool open(const std::string& query);  // loads quorel://localhost/index.html + query

private:
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
};

// The real app (the shell harness with the app's own setup hook), with the development policy
// served (test data, so that it may frame 127.0.0.1), launched, its window "main" showing.
class InProcessApp {
public:
    InProcessApp();
    shell::App& app() { return harness_.app(); }
    WebKitWebView* view() const { return view_; }
    bool open(const std::string& query);

private:
    ShellHarness harness_;
    WebKitWebView* view_ = nullptr;
};

// Sends standard error to a file for the life of the object, readable at any time.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text() const;
    // Lines holding `needle`.
    std::size_t count(const std::string& needle) const;

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace quorel::test
