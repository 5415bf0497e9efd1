// What a page can make the UI process do through the bridge stays bounded: a framed third-party
// page cannot post to the bridge at all, large posts without the key are refused without being
// read, and an event for a thousand listeners crosses to the page once.
#include "base/page_bounds.hpp"
#include "shell/bridge.hpp"
#include "support/bridge_watch.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/process_status.hpp"
#include "support/relay_harness.hpp"
#include "support/shell_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>

namespace quorel::test {
namespace {

using nlohmann::json;

constexpr long mib = 1024;  // in the KiB of /proc/self/status

// Peak resident size from now on, in KiB over the present size.
class PeakGrowth {
public:
    PeakGrowth() : reset_(reset_peak_resident_size()), start_(self_status("VmHWM")) {}
    long kib() const { return self_status("VmHWM") - start_; }
    bool measured() const { return reset_ && !sanitizer_allocator; }

private:
    bool reset_;
    long start_;
};

TEST(BridgeBounds, AThirdPartyFrameCannotPostToTheHandler) {
    HttpServer clinic(fixtures_dir / "shell");
    HttpServer third_party(fixtures_dir / "shell", "127.0.0.2");
    HarnessOptions options;
    options.adjust_context = [&](context::AppContext& ctx) {
        // Test data: the development policy lets the start page frame http://127.0.0.1.
        ctx.settings.security_policy = ctx.settings.dev_security_policy;
        const std::string poster = third_party.origin() + "/keyless-post.html?mib=64";
        ctx.settings.windows.at(0).url =
            "index.html?clinicUrl=" + escaped(clinic.origin() + "/framing.html?frame=" + escaped(poster));
    };
    BridgeMessageWatch watch;
    ShellHarness harness(options);
    ASSERT_TRUE(harness.wait_for_load());
    ASSERT_TRUE(harness.run_until([&] { return third_party.find_request("/ready").has_value(); }))
        << json(clinic.requests()).dump() << json(third_party.requests()).dump();
    harness.run_for(500ms);
    PeakGrowth growth;
    ASSERT_TRUE(harness.evaluate("document.getElementById('quorel-app-frame').contentWindow.frames[0]"
                                 ".postMessage('go', '*'); true"));
    ASSERT_TRUE(harness.run_until([&] { return third_party.find_request("/report?").has_value(); }, 120s));
    harness.run_for(200ms);

    // A bare string, arguments without a key, a key as long as the rest: each 64 MiB, and none
    // can be posted, for the frame has no handler to post to.
    const std::string report = *third_party.find_request("/report?");
    const json result = json::parse(percent_decode(report.substr(std::string("/report?").size())));
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(result["hasHandler"], false);
    ASSERT_EQ(result["replies"].size(), 3u);
    for (const auto& reply : result["replies"])
        EXPECT_TRUE(reply.get<std::string>().starts_with("error: TypeError"));
    EXPECT_EQ(watch.reached(), 0u);

    std::cout << "keyless 64 MiB posts from a third-party frame: peak resident size grew by " << growth.kib() / mib
              << " MiB" << std::endl;
    if (growth.measured()) {
        EXPECT_LT(growth.kib(), 100 * mib);
    }
}

TEST(BridgeBounds, LargeKeylessPostsAreRefusedUnread) {
    // Only the bridge's own world sees the handler: the posts are made from there.
    BridgeMessageWatch watch;
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    harness.run_for(500ms);
    const std::size_t before = watch.reached();
    const long start_kib = self_status("VmRSS");
    // WebKit's own copying of 192 MiB takes its time in an instrumented build on a busy machine.
    const auto outcome = call_async_script(
        harness.web_view(),
        "const bridge = window.webkit.messageHandlers.quorelShell, big = 'x'.repeat(64 << 20), replies = [];"
        "for (const message of [big, {cmd: 'desktop_ping', args: big}, {key: big, cmd: 'desktop_ping', args: '{}'}])"
        "  replies.push(JSON.parse(await bridge.postMessage(message)));"
        "return replies;",
        120s, shell::bridge_world_name);
    ASSERT_TRUE(outcome) << "the posts were not answered";
    const auto& replies = *outcome;
    ASSERT_TRUE(replies) << replies.error();
    harness.run_for(200ms);
    EXPECT_EQ(json::parse(*replies),
              json::array({json{{"ok", false}, {"value", "bridge call refused: missing or wrong invoke key"}},
                           json{{"ok", false}, {"value", "bridge call refused: missing or wrong invoke key"}},
                           json{{"ok", false}, {"value", "bridge call refused: missing or wrong invoke key"}}}));

    // A bare string, arguments without a key, a key as long as the rest: each 64 MiB. Before the
    // handler is reached WebKit has copied the posted value into the UI process; what is asserted
    // is the handler's own share.
    ASSERT_EQ(watch.handled().size(), before + 3);
    std::cout << "keyless 64 MiB posts (bare string, arguments, key):";
    for (std::size_t i = before; i < watch.handled().size(); ++i) {
        const auto& handled = watch.handled()[i];
        std::cout << " handled in " << std::chrono::duration<double, std::milli>(handled.time).count()
                  << " ms, peak resident size up by " << handled.growth_kib / mib << " MiB meanwhile and by "
                  << (handled.peak_before_kib - start_kib) / mib << " MiB before;";
        // Instrumented builds run the handler several times slower and collect more often.
        if (!sanitizer_allocator) {
            EXPECT_LT(handled.time, 50ms) << "message " << i - before;
            EXPECT_LT(handled.growth_kib, 100 * mib) << "message " << i - before;
        } else {
            EXPECT_LT(handled.time, 500ms) << "message " << i - before;
        }
    }
    std::cout << std::endl;
}

TEST(BridgeBounds, AThousandListenersGetANearBoundEventFromOneDelivery) {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    // Each listener checks that it got the whole payload, and the same value as the others.
    auto listening = harness.call_async(
        "window.__seen = 0; window.__wrong = 0; window.__first = undefined;"
        "const listeners = [];"
        "for (let i = 0; i < 1000; i++) listeners.push(__SHELL__.event.listen('near-bound', (e) => {"
        "  if (window.__first === undefined) window.__first = e.payload;"
        "  if (e.payload === window.__first && e.payload.text.length === window.__length) window.__seen++;"
        "  else window.__wrong++;"
        "}));"
        "await Promise.all(listeners); return true;");
    ASSERT_TRUE(listening) << listening.error();

    // The payload's argument text is one byte under the bound.
    const std::string bound = std::to_string(bounds::max_argument_bytes);
    harness.run_for(500ms);
    PeakGrowth growth;
    const auto started = std::chrono::steady_clock::now();
    auto emitted = harness.call_async(
        "const frame = JSON.stringify({event: 'near-bound', payload: {text: ''}}).length;"
        "window.__length = " + bound + " - 1 - frame;"
        "await __SHELL__.event.emit('near-bound', {text: 'x'.repeat(window.__length)}); return true;");
    ASSERT_TRUE(emitted) << emitted.error();
    auto counts = [&] { return harness.evaluate("[window.__seen, window.__wrong]").value_or(""); };
    EXPECT_TRUE(harness.run_until([&] { return counts() == "[1000,0]"; }, 120s)) << counts();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::cout << "a near-bound event for 1,000 listeners: all had it after " << took
              << " s; peak resident size grew by " << growth.kib() / mib << " MiB" << std::endl;
    if (growth.measured()) {
        EXPECT_LT(growth.kib(), 100 * mib);
    }
}

}  // namespace
}  // namespace quorel::test
