// A hung notification server and a page's flood of near-bound notification requests in the real
// app: the app takes what its bounds allow, refuses the rest with a line, keeps its main loop
// answering, and gives its memory back once the server answers again. These tests measure the
// main loop's responsiveness, so CTest runs them alone (tests/CMakeLists.txt).
#include "support/notification_server.hpp"
#include "support/process_status.hpp"
#include "support/relay_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

namespace quorel::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This process's peak resident size and threads, sampled off the main loop, and the longest time
// the main loop went without running a 10 ms timer.
class FloodWatch {
public:
    FloodWatch() : sampler_([this] { sample(); }), timer_(g_timeout_add(10, tick, this)) {}
    ~FloodWatch() {
        stop_ = true;
        sampler_.join();
        g_source_remove(timer_);
    }
    long peak_rss_kib() const { return peak_rss_; }
    long peak_threads() const { return peak_threads_; }
    double longest_gap_ms() const {
        return std::max(longest_gap_ms_, std::chrono::duration<double, std::milli>(Clock::now() - last_tick_).count());
    }

private:
    void sample() {
        while (!stop_) {
            peak_rss_ = std::max(peak_rss_.load(), self_status("VmRSS"));
            peak_threads_ = std::max(peak_threads_.load(), self_status("Threads"));
            std::this_thread::sleep_for(5ms);
        }
    }
    static gboolean tick(gpointer self) {
        auto* me = static_cast<FloodWatch*>(self);
        const auto now = Clock::now();
        me->longest_gap_ms_ =
            std::max(me->longest_gap_ms_, std::chrono::duration<double, std::milli>(now - me->last_tick_).count());
        me->last_tick_ = now;
        return G_SOURCE_CONTINUE;
    }

    std::atomic<bool> stop_ = false;
    std::atomic<long> peak_rss_ = 0, peak_threads_ = 0;
    Clock::time_point last_tick_ = Clock::now();
    double longest_gap_ms_ = 0;
    std::thread sampler_;
    guint timer_;
};

// A hung notification server, and a framed page that asks through the relay for 1,200
// notifications with a body just under the argument bound: as show_native_notification calls or
// as native-notification emits. The app takes what its bounds allow and refuses the rest with a
// line, keeps answering, and gives its memory back once the server answers again.
void flood_a_hung_server(const char* kind, const std::string& command) {
    // An instrumented build checks every byte these messages touch: a tenth of the flood still
    // passes the byte bound there, and takes minutes rather than most of an hour.
    constexpr int requests = sanitizer_allocator ? 120 : 1200;
    // With the title and the JSON around it, just under the 1 MiB argument bound.
    constexpr int body_chars = 1024 * 1024 - 256;
    // In a process of its own: what it holds is not the app's memory.
    NotificationServerProcess server;
    server.release();
    FixtureServer pages;
    StderrCapture log;
    InProcessApp app("?clinicUrl=" + escaped(pages.child(pages.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
    WebKitWebView* view = app.view();
    ASSERT_TRUE(frame_loaded(view, pages.origin_a()));

    const std::string shown_line = "[Quorel ERP] notification shown via ";
    const std::string refused_line = "[Quorel ERP] native-notification event failed: ";
    // One notification first, so that the D-Bus connection and the lasting threads count in the baseline.
    drive(view, invoke_request("warm", "show_native_notification", {{"title", "warm"}, {"body", "up"}}));
    ASSERT_TRUE(iterate_until([&] { return log.count(shown_line) == 1; }, 60s));
    iterate_for(1s);
    const long baseline_kib = self_status("VmRSS");
    const long baseline_threads = self_status("Threads");

    server.hold();
    iterate_for(100ms);
    std::optional<FloodWatch> watch(std::in_place);
    const auto start = Clock::now();
    evaluate(view, "const frame = document.getElementById('quorel-app-frame').contentWindow;"
                   "const body = 'x'.repeat(" + std::to_string(body_chars) + ");"
                   "for (let i = 0; i < " + std::to_string(requests) + "; i++) {"
                   "  const request = {title: 'flood " + std::string(kind) + " ' + i, body: body};"
                   "  frame.postMessage({drive: {v: 1, t: 'invoke', id: 'f' + i, cmd: '" + command + "',"
                   "    payload: " + (command == "plugin:event|emit"
                                          ? "{event: 'native-notification', payload: request}"
                                          : "request") + "}}, '*');"
                   "}; true");
    // Every request has reached the app: each is running, waiting or refused.
    const auto replies = [&] {
        return evaluate(view, "__reports.filter(function (r) { return r.kind === 'reply' && "
                              "String(r.data.id).charAt(0) === 'f'; }).length").get<int>();
    };
    EXPECT_TRUE(iterate_until([&] { return replies() == requests; }, 300s)) << replies();
    // ... and the app has taken or refused each: the counts stay still for 2 s while the server hangs.
    const auto taken_or_refused = [&] { return server.received() + log.count(refused_line); };
    std::size_t seen = taken_or_refused();
    auto still_since = Clock::now();
    EXPECT_TRUE(iterate_until(
        [&] {
            if (const std::size_t now = taken_or_refused(); now != seen) {
                seen = now;
                still_since = Clock::now();
            }
            return Clock::now() - still_since >= 2s;
        },
        300s));
    const double hung_seconds = seconds_since(start);
    const std::size_t received_while_hung = server.received();
    const std::size_t refused = log.count(refused_line);

    server.release();
    const auto released = Clock::now();
    const auto ended = [&] { return log.count(shown_line) - 1 + log.count(refused_line); };
    EXPECT_TRUE(iterate_until([&] { return ended() >= static_cast<std::size_t>(requests); }, 300s)) << ended();
    const double drained_seconds = seconds_since(released);
    const long peak_kib = watch->peak_rss_kib();
    const long peak_threads = watch->peak_threads();
    const double longest_gap_ms = watch->longest_gap_ms();
    watch.reset();
    iterate_for(30s);
    const long after_kib = self_status("VmRSS");

    // Every notification was shown once, or named in a refusal line.
    iterate_for(500ms);
    EXPECT_EQ(ended(), static_cast<std::size_t>(requests));
    EXPECT_EQ(log.count("show_native_notification failed"), 0u);
    EXPECT_EQ(log.count("CRITICAL"), 0u);
    std::map<std::string, int> answered;
    for (const std::string& title : server.answered()) ++answered[title];
    std::size_t shown = 0;
    for (int i = 0; i < requests; ++i) {
        const int times = answered["flood " + std::string(kind) + " " + std::to_string(i)];
        EXPECT_LE(times, 1) << i;
        shown += static_cast<std::size_t>(times);
    }
    EXPECT_EQ(shown + log.count(refused_line), static_cast<std::size_t>(requests));

    std::cout << "hung server, " << requests << " " << kind << "s of " << body_chars << " body bytes: "
              << received_while_hung << " reached the server while it hung, " << refused << " refused in "
              << hung_seconds << " s; all ended " << drained_seconds << " s after the release (" << shown
              << " shown). UI process: baseline " << baseline_kib / 1024 << " MiB and " << baseline_threads
              << " threads, peak " << peak_kib / 1024 << " MiB (+" << (peak_kib - baseline_kib) / 1024
              << ") and " << peak_threads << " threads; longest main-loop gap " << longest_gap_ms
              << " ms; 30 s after the drain " << after_kib / 1024 << " MiB (" << (after_kib - baseline_kib) / 1024
              << " MiB from the baseline)" << std::endl;
    if (sanitizer_allocator) return;  // an instrumented build says nothing about memory and time
    EXPECT_LT(peak_kib - baseline_kib, 256 * 1024);
    EXPECT_LT(peak_threads, 400);
    EXPECT_LT(longest_gap_ms, 500);
    EXPECT_LT(std::labs(after_kib - baseline_kib), 64 * 1024);
}

TEST(NotificationLoadTest, HungServerAndAFloodOfCallsStayWithinTheBounds) {
    flood_a_hung_server("call", "show_native_notification");
}

TEST(NotificationLoadTest, HungServerAndAFloodOfEventsStayWithinTheBounds) {
    flood_a_hung_server("event", "plugin:event|emit");
}

}  // namespace
}  // namespace quorel::test
