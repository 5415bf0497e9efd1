#pragma once
// Start-page relay tests: a fixture HTTP server for framed pages, the start page in a bare web
// view (optionally with a scripted stand-in bridge) and the real app built in this process.
// Everything runs on the main thread.
#include "shell/app.hpp"
#include "support/http_server.hpp"
#include "support/shell_harness.hpp"
#include "support/web_view_script.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <map>
#include <string>

namespace quorel::test {

// Serves tests/fixtures/start_page/ on 127.0.0.1 (two ports, two origins) and on 127.0.0.2.
class FixtureServer {
public:
    FixtureServer();

    std::string origin_a() const { return a_.origin(); }        // http://127.0.0.1:<port a>
    std::string origin_b() const { return b_.origin(); }        // http://127.0.0.1:<port b>
    std::string other_host() const { return other_.origin(); }  // http://127.0.0.2:<port>
    std::string child(const std::string& origin) const { return origin + "/child.html"; }
    // Serves a page from memory on all three origins (see HttpServer::add_page).
    void add_page(const std::string& path, const std::string& body, const std::string& content_type,
                  const std::string& headers = "");

private:
    HttpServer a_, b_, other_;
};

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
// served (test data, so that it may frame 127.0.0.1), launched, its window "main" showing
// quorel://localhost/index.html + query as its start address.
class InProcessApp {
public:
    explicit InProcessApp(const std::string& query = "");
    shell::App& app() { return harness_.app(); }
    WebKitWebView* view() const { return view_; }
    const std::string& start_address() const { return start_address_; }
    // Waits until the start page has loaded.
    bool wait_loaded();

private:
    std::string start_address_;
    ShellHarness harness_;
    WebKitWebView* view_ = nullptr;
};

// Sends standard error to a file for the life of the object, readable at any time.
// Tests poll count() between main-loop turns while the app logs thousands of lines, so each call
// reads and scans only what was written since the last one.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text() const;
    // Lines holding `needle`.
    std::size_t count(const std::string& needle) const;

private:
    struct Counted {
        std::size_t scanned = 0;  // end of the whole lines already looked at
        std::size_t lines = 0;
    };
    void read_new() const;

    std::string path_;
    int saved_ = -1;
    int reader_ = -1;
    mutable std::string text_;
    mutable std::map<std::string, Counted> counted_;
};

}  // namespace quorel::test
