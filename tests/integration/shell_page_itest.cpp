// The app's own pages: served from quorel://localhost with their policy, which WebKit enforces.
#include "quorel/build_settings.hpp"
#include "glib/glib_ptr.hpp"
#include "support/shell_harness.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorel::test {
namespace {

TEST(ShellPage, StartPageComesFromTheAppOriginAndRunsUnderItsPolicy) {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    EXPECT_STREQ(webkit_web_view_get_uri(harness.web_view()), "quorel://localhost/index.html");

    // With a hash in script-src and a nonce in style-src, 'unsafe-inline' no longer counts:
    // the inline script runs only by its hash, the style applies only by its nonce.
    auto frame = harness.evaluate("document.getElementById('quorel-app-frame').src");
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, "\"" + std::string(build_settings::production_clinic) + "/?quorel_desktop_shell=1\"");
    EXPECT_EQ(harness.evaluate("getComputedStyle(document.body).backgroundColor").value_or(""), "\"rgb(15, 23, 42)\"");
    // The nonce placeholder was replaced.
    EXPECT_EQ(harness.evaluate("document.documentElement.outerHTML.includes('__SHELL_STYLE_NONCE__')").value_or(""),
              "false");

    // The script API is in the page, its key is not.
    EXPECT_EQ(harness.evaluate("typeof window.__SHELL__.core.invoke").value_or(""), "\"function\"");
    EXPECT_EQ(harness.evaluate("typeof window.__SHELL_INTERNALS__.invoke").value_or(""), "\"function\"");
    EXPECT_EQ(harness.evaluate("typeof window.__SHELL__.shell.open").value_or(""), "\"function\"");
    const std::string key = harness.app().invoke_key();
    ASSERT_EQ(key.size(), 20u);
    EXPECT_EQ(harness.evaluate("document.documentElement.outerHTML.includes(" + nlohmann::json(key).dump() +
                               ") || Object.getOwnPropertyNames(window).some((n) => { try { return String(window[n]) "
                               "=== " + nlohmann::json(key).dump() + "; } catch (e) { return false; } })")
                  .value_or(""),
              "false");
}

TEST(ShellPage, PathsNamingNoAssetYieldTheStartPageAndOtherHostsNothing) {
    HarnessOptions options;
    options.adjust_context = [](context::AppContext& ctx) { ctx.settings.windows.at(0).url = "no/such/page?x=1"; };
    ShellHarness harness(std::move(options));
    ASSERT_TRUE(harness.wait_for_load());
    WebKitWebView* view = harness.web_view();
    int finished = 0;
    glib::SignalConnection counting(
        view, g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer c) {
                                   if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(c);
                               }),
                               &finished));
    auto load = [&](const char* uri) {
        const int before = finished;
        webkit_web_view_load_uri(view, uri);
        return harness.run_until([&] { return finished > before; });
    };
    const char* has_frame = "document.getElementById('quorel-app-frame') !== null";

    EXPECT_STREQ(webkit_web_view_get_uri(view), "quorel://localhost/no/such/page?x=1");
    EXPECT_EQ(harness.evaluate(has_frame).value_or(""), "true");
    ASSERT_TRUE(harness.evaluate("window.__marker = 1"));

    // Another host serves nothing; the window keeps the page it showed, without an error page.
    ASSERT_TRUE(load("quorel://elsewhere/index.html"));
    harness.run_for(200ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view), "quorel://localhost/no/such/page?x=1");
    EXPECT_EQ(harness.evaluate("window.__marker").value_or(""), "1");
}

TEST(ShellWindow, TheMainWindowFollowsItsSettings) {
    ShellHarness harness;
    GtkWindow* window = harness.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(harness.run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    harness.run_for(200ms);
    EXPECT_STREQ(gtk_window_get_title(window), "Quorel ERP");
    EXPECT_TRUE(gtk_window_get_resizable(window));
    EXPECT_TRUE(gtk_window_get_decorated(window));
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1440);
    EXPECT_EQ(height, 900);
    gtk_window_get_position(window, &x, &y);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    EXPECT_EQ(x, (screen.width - 1440) / 2);
    EXPECT_EQ(y, (screen.height - 900) / 2);

    // No smaller than 1024 x 700, no upper limit.
    gtk_window_resize(window, 500, 400);
    harness.run_for(300ms);
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1024);
    EXPECT_EQ(height, 700);
    gtk_window_resize(window, 1900, 1070);
    harness.run_for(300ms);
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1900);
    EXPECT_EQ(height, 1070);
}

// The start page with one byte of its inline script changed, stored under the old hash.
struct ChangedPage {
    std::string page;
    std::vector<std::uint8_t> stored;
    std::vector<context::EmbeddedAsset> assets;
    std::vector<context::ScriptHash> hashes;
    std::vector<context::PageHashes> page_hashes;
};

TEST(ShellPage, AnInlineScriptThatDiffersFromItsHashIsRefused) {
    static ChangedPage changed;  // the spans below point into it for the whole run
    HarnessOptions options;
    options.adjust_context = [](context::AppContext& ctx) {
        changed.page = *ctx.assets.get("/index.html");
        const auto at = changed.page.find("20260521-4");
        ASSERT_NE(at, std::string::npos);
        changed.page[at + 9] = '5';
        std::size_t size = BrotliEncoderMaxCompressedSize(changed.page.size());
        changed.stored.resize(size);
        ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                          changed.page.size(), reinterpret_cast<const std::uint8_t*>(changed.page.data()),
                                          &size, changed.stored.data()));
        changed.stored.resize(size);
        changed.hashes = ctx.assets.script_hashes("/index.html");
        changed.assets = {{"/index.html", changed.stored}};
        changed.page_hashes = {{"/index.html", changed.hashes}};
        ctx.assets = context::AssetProvider(context::EmbeddedAssets{changed.assets, {}, changed.page_hashes});
    };
    ShellHarness harness(options);
    ASSERT_TRUE(harness.wait_for_load());
    harness.run_for(300ms);
    // The page and its style are there; its script never ran, so the frame has no address.
    EXPECT_EQ(harness.evaluate("getComputedStyle(document.body).backgroundColor").value_or(""), "\"rgb(15, 23, 42)\"");
    EXPECT_EQ(harness.evaluate("document.getElementById('quorel-app-frame').getAttribute('src')").value_or(""), "null");
}

}  // namespace
}  // namespace quorel::test
