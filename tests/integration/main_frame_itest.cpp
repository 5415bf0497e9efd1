// The main window stays on its start page. A framed page, or a third-party frame inside it, that
// the user has clicked once may send the top frame elsewhere as far as WebKit is concerned; the
// shell refuses it, the start page stays with its frame and its bridge, and no page of another
// origin gets the script API. Nor may a frame write a file by starting a download.
#include "glib/glib_ptr.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/relay_harness.hpp"
#include "support/x11_window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorel::test {
namespace {

using nlohmann::json;

constexpr const char* saved_marker = "quorel saved file 5be1c0";

// The real app framing tests/fixtures/start_page/leaving.html on 127.0.0.1, with the same page
// from 127.0.0.2 framed inside it as a third-party frame, each clicked once by a real pointer;
// and a page on 127.0.0.2 that reports if it ever runs.
class LeavingPage {
public:
    LeavingPage() {
        elsewhere_.add_page("/trap.html", "<script>fetch('/report?shell=' + typeof window.__SHELL__)</script>");
        // One name per case: WebKit removes a file it failed to write, an earlier one of the same name included.
        for (const std::string tag : {"a", "b"}) {
            server_.add_page("/quorel-saved-" + tag + ".bin", saved_marker, "application/octet-stream");
            server_.add_page("/quorel-attachment-" + tag, saved_marker, "text/plain",
                             "Content-Disposition: attachment; filename=\"quorel-saved-" + tag + ".txt\"\r\n");
        }
    }

    void open_and_click() {
        ASSERT_TRUE(app_.wait_loaded());
        ASSERT_TRUE(frame_loaded(view(), clinic_origin()));
        ASSERT_TRUE(frame_loaded(view(), third_party_origin()));
        X11Display display;
        const auto window = display.wait_for_window("Quorel ERP", true, 10s);
        ASSERT_TRUE(window);
        display.click(*window, 300, 300);   // the clinic page: the left half
        display.click(*window, 1100, 300);  // the third-party frame: the right half
        for (const auto& origin : {clinic_origin(), third_party_origin()})
            ASSERT_TRUE(wait_for(view(), "__reports.some(function (r) { return r.kind === 'clicked' && r.page === '" +
                                             origin + "'; })"))
                << origin;
    }

    // Has the clinic page, or the third-party frame inside it, send the top frame (or itself) to `to`.
    void leave(bool third_party, const std::string& how, const std::string& to) {
        evaluate(view(), "document.getElementById('quorel-app-frame').contentWindow.postMessage(" +
                             json{{"leave", {{"how", how}, {"to", to}, {"inner", third_party}}}}.dump() + ", '*')");
    }

    WebKitWebView* view() const { return app_.view(); }
    const std::string& start_address() const { return app_.start_address(); }
    std::string clinic_origin() const { return server_.origin_a(); }
    std::string third_party_origin() const { return server_.other_host(); }
    std::string trap(const std::string& tag) const { return elsewhere_.origin() + "/trap.html?" + tag; }
    bool trap_requested(const std::string& tag) const { return elsewhere_.find_request("/trap.html?" + tag).has_value(); }
    bool trap_ran() const { return elsewhere_.find_request("/report").has_value(); }
    std::size_t refusals(const std::string& target) const {
        return log_.count("[Quorel ERP] main window navigation refused: \"" + target + "\"");
    }
    std::size_t refused_downloads(const std::string& address) const {
        return log_.count("[Quorel ERP] download refused: \"" + address + "\"");
    }
    std::size_t reports(const std::string& kind) const {
        return evaluate(view(), "__reports.filter(function (r) { return r.kind === '" + kind + "'; }).length")
            .get<std::size_t>();
    }

    void expect_start_page_with_bridge() {
        EXPECT_EQ(webkit_web_view_get_uri(view()), start_address());
        EXPECT_EQ(evaluate(view(), "document.getElementById('quorel-app-frame') !== null"), true);
        EXPECT_EQ(call_async(view(), "return (await __SHELL__.core.invoke('desktop_ping', {})).app;"), "quorel-erp");
    }

private:
    std::string start_query() const {
        return "?clinicUrl=" + escaped(server_.origin_a() + "/leaving.html?inner=" +
                                       escaped(server_.other_host() + "/leaving.html"));
    }

    FixtureServer server_;
    HttpServer elsewhere_{fixtures_dir / "start_page", "127.0.0.2"};
    StderrCapture log_;
    InProcessApp app_{start_query()};
};

TEST(MainFrame, AClickedFramedPageCannotSendTheWindowElsewhere) {
    LeavingPage page;
    page.open_and_click();
    const std::string app_page = "quorel://localhost/index.html";
    struct Case {
        const char* what;
        bool third_party;
        std::string how, to;
        std::string trap;  // for a page elsewhere: its tag, whose request goes out before the shell refuses the response
    };
    const Case cases[] = {
        {"clinic, location", false, "location", page.trap("location"), "location"},
        {"clinic, form", false, "form", page.trap("form"), "form"},
        {"clinic, link", false, "link", page.trap("link"), "link"},
        {"third party, location", true, "location", page.trap("third-party"), "third-party"},
        // The app's own origin with another query would frame whatever it names.
        {"start page framing elsewhere", true, "location", app_page + "?clinicUrl=" + escaped(page.trap("framed")), ""},
        {"start page, local", true, "location", app_page + "?local=1", ""},
        {"start page without the query", false, "link", app_page, ""},
        {"host in capitals", true, "location", "quorel://LOCALHOST/index.html?x", ""},
    };
    const std::size_t loaded = page.reports("loaded");
    std::size_t left = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page.leave(c.third_party, c.how, c.to);
        EXPECT_TRUE(iterate_until([&] { return page.refusals(c.to) > 0; }));
        // The request did go out: the click gave the frame the right, and only the shell stopped it.
        if (!c.trap.empty()) {
            EXPECT_TRUE(page.trap_requested(c.trap));
        }
        iterate_for(300ms);
        EXPECT_EQ(page.refusals(c.to), 1u);
        page.expect_start_page_with_bridge();
        // The same framed documents are still there: nothing was reloaded.
        EXPECT_EQ(page.reports("loaded"), loaded);
        EXPECT_EQ(page.reports("left"), ++left);
    }
    EXPECT_FALSE(page.trap_ran());
    EXPECT_FALSE(page.trap_requested("framed"));

    // The start address itself is only a reload.
    page.leave(true, "location", page.start_address());
    ASSERT_TRUE(iterate_until([&] { return page.reports("loaded") == 2 && page.reports("left") == 0; }));
    EXPECT_EQ(page.refusals(page.start_address()), 0u);
    page.expect_start_page_with_bridge();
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
    page.leave(false, "location", "about:blank");
    ASSERT_TRUE(iterate_until([&] { return seen.blank && page.refusals("about:blank") == 1; }));
    ASSERT_TRUE(iterate_until([&] { return seen.api != "not looked"; }));
    EXPECT_EQ(seen.api, "undefined undefined");
    ASSERT_TRUE(frame_loaded(page.view(), page.clinic_origin()));
    page.expect_start_page_with_bridge();
}

// Every regular file under `folder` whose name holds `name` or whose first MiB holds `content`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& folder, const std::string& name,
                                                 const std::string& content) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        if (it->path().filename().string().find(name) != std::string::npos) {
            found.push_back(it->path());
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::string head(1 << 20, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (head.find(content) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

TEST(MainFrame, DownloadsFromTheClinicOrAThirdPartyFrameWriteNothing) {
    LeavingPage page;
    page.open_and_click();
    struct Case {
        const char* what;
        bool third_party;
        const char* how;
        std::string to;
    };
    const Case cases[] = {
        {"clinic, download link", false, "download", page.clinic_origin() + "/quorel-saved-a.bin"},
        {"clinic, attachment", false, "self", page.clinic_origin() + "/quorel-attachment-a"},
        {"third party, download link", true, "download", page.third_party_origin() + "/quorel-saved-b.bin"},
        {"third party, attachment", true, "self", page.third_party_origin() + "/quorel-attachment-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page.leave(c.third_party, c.how, c.to);
        EXPECT_TRUE(iterate_until([&] { return page.refused_downloads(c.to) > 0; }, 10s));
    }
    iterate_for(1s);
    for (const auto& c : cases) EXPECT_EQ(page.refused_downloads(c.to), 1u) << c.what;
    page.expect_start_page_with_bridge();

    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const char* folder = std::getenv(variable);
        ASSERT_NE(folder, nullptr) << variable;
        EXPECT_EQ(files_holding(folder, "quorel-saved", saved_marker), std::vector<std::filesystem::path>{}) << variable;
    }
}

}  // namespace
}  // namespace quorel::test
