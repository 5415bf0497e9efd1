// The main window stays on the app's own page. A framed page that the user has clicked once may
// send the top frame elsewhere as far as WebKit is concerned; the shell refuses it, the start
// page stays with its frame and its bridge, and no page of another origin gets the script API.
#include "glib/glib_ptr.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/relay_harness.hpp"
#include "support/x11_window.hpp"

#include <gtest/gtest.h>

namespace quorel::test {
namespace {

using nlohmann::json;

// The real app framing tests/fixtures/start_page/leaving.html on 127.0.0.1, clicked once by a
// real pointer, and a page on 127.0.0.2 that reports if it ever runs.
class LeavingPage {
public:
    LeavingPage() {
        elsewhere_.add_page("/trap.html", "<script>fetch('/report?shell=' + typeof window.__SHELL__)</script>");
    }

    void open_and_click() {
        ASSERT_TRUE(app_.open("?clinicUrl=" + escaped(server_.origin_a() + "/leaving.html")));
        ASSERT_TRUE(frame_loaded(view(), server_.origin_a()));
        X11Display display;
        const auto window = display.wait_for_window("Quorel ERP", true, 10s);
        ASSERT_TRUE(window);
        display.click(*window, 400, 300);
        ASSERT_TRUE(wait_for(view(), "__reports.some(function (r) { return r.kind === 'clicked'; })"));
    }

    // Has the framed page send the top frame to `to`.
    void leave(const std::string& how, const std::string& to) {
        evaluate(view(), "document.getElementById('quorel-app-frame').contentWindow.postMessage(" +
                             json{{"leave", {{"how", how}, {"to", to}}}}.dump() + ", '*')");
    }

    WebKitWebView* view() const { return app_.view(); }
    std::string framed_origin() const { return server_.origin_a(); }
    std::string trap(const std::string& tag) const { return elsewhere_.origin() + "/trap.html?" + tag; }
    bool trap_requested(const std::string& tag) const { return elsewhere_.find_request("/trap.html?" + tag).has_value(); }
    bool trap_ran() const { return elsewhere_.find_request("/report").has_value(); }
    std::size_t refusals(const std::string& target) const {
        return log_.count("[Quorel ERP] main window navigation refused: \"" + target + "\"");
    }

    void expect_start_page_with_bridge() {
        const std::string uri = webkit_web_view_get_uri(view());
        EXPECT_TRUE(uri.starts_with("quorel://localhost/index.html?clinicUrl=")) << uri;
        EXPECT_EQ(evaluate(view(), "document.getElementById('quorel-app-frame') !== null"), true);
        EXPECT_EQ(call_async(view(), "return (await __SHELL__.core.invoke('desktop_ping', {})).app;"), "quorel-erp");
    }

private:
    FixtureServer server_;
    HttpServer elsewhere_{fixtures_dir / "start_page", "127.0.0.2"};
    StderrCapture log_;
    InProcessApp app_;
};

TEST(MainFrame, AClickedFramedPageCannotSendTheWindowElsewhere) {
    LeavingPage page;
    page.open_and_click();
    int left = 0;
    for (const std::string how : {"location", "form", "link"}) {
        SCOPED_TRACE(how);
        const std::string target = page.trap(how);
        page.leave(how, target);
        // The request did go out: the click gave the frame the right, and only the shell stopped it.
        EXPECT_TRUE(iterate_until([&] { return page.trap_requested(how) && page.refusals(target) > 0; }));
        iterate_for(300ms);
        EXPECT_EQ(page.refusals(target), 1u);
        page.expect_start_page_with_bridge();
        // The same framed document is still there: nothing was reloaded.
        EXPECT_EQ(evaluate(page.view(), "__reports.filter(function (r) { return r.kind === 'loaded'; }).length"), 1);
        EXPECT_EQ(evaluate(page.view(), "__reports.filter(function (r) { return r.kind === 'left'; }).length"), ++left);
    }
    EXPECT_FALSE(page.trap_ran());
}

TEST(MainFrame, AWindowSentToABlankPageComesBackWithoutTheScriptApiInBetween) {
    LeavingPage page;
    page.open_and_click();
    // about:blank commits without a response, so it cannot be refused before it is shown; the
    // test looks into it the moment it commits, before the start page is loaded again.
    struct Seen {
        bool blank = false;
        std::string api = "not looked";
    } seen;
    glib::SignalConnection looking(
        page.view(), g_signal_connect(page.view(), "load-changed",
                                      G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                                          const char* uri = webkit_web_view_get_uri(view);
                                          if (event != WEBKIT_LOAD_COMMITTED || !uri || std::string(uri) != "about:blank")
                                              return;
                                          static_cast<Seen*>(data)->blank = true;
                                          webkit_web_view_evaluate_javascript(
                                              view, "typeof window.__SHELL__ + ' ' + typeof window.__SHELL_INTERNALS__",
                                              -1, nullptr, nullptr, nullptr,
                                              +[](GObject* source, GAsyncResult* result, gpointer target) {
                                                  JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                                      WEBKIT_WEB_VIEW(source), result, nullptr);
                                                  if (!value) return;
                                                  glib::Chars text(jsc_value_to_string(value));
                                                  static_cast<Seen*>(target)->api = text.get();
                                                  g_object_unref(value);
                                              },
                                              data);
                                      }),
                                      &seen));
    page.leave("location", "about:blank");
    ASSERT_TRUE(iterate_until([&] { return seen.blank && page.refusals("about:blank") == 1; }));
    ASSERT_TRUE(iterate_until([&] { return seen.api != "not looked"; }));
    EXPECT_EQ(seen.api, "undefined undefined");
    ASSERT_TRUE(frame_loaded(page.view(), page.framed_origin()));
    page.expect_start_page_with_bridge();
}

}  // namespace
}  // namespace quorel::test
