// Notifications under load in the real app: bursts of bridge calls and page events against dunst,
// and a burst against a server that takes its time over every answer. Every notification is shown
// exactly once, nothing is logged as failed, and the window keeps answering meanwhile.
#include "support/notification_server.hpp"
#include "support/process_status.hpp"
#include "support/relay_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace quorel::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fires `events` native-notification events and `calls` show_native_notification calls at once,
// titled "<prefix> event <i>" and "<prefix> call <i>", and pings the window until told to stop.
void start_burst(WebKitWebView* view, const std::string& prefix, int events, int calls) {
    // The script's own answer queues behind the burst's bridge messages, slow in sanitizer builds.
    call_async(view, "window.__calls = []; window.__pings = []; window.__stopPings = false;"
                   "for (let i = 0; i < " + std::to_string(events) +
                       "; i++) __SHELL__.event.emit('native-notification', {title: '" + prefix +
                       " event ' + i, body: 'load'});"
                       "for (let i = 0; i < " + std::to_string(calls) +
                       "; i++) window.__calls.push(__SHELL__.core.invoke('show_native_notification', {title: '" +
                       prefix + " call ' + i, body: 'load'}));"
                       "(async function () {"
                       "  while (!window.__stopPings) {"
                       "    const t = performance.now();"
                       "    const reply = await __SHELL__.core.invoke('desktop_ping', {});"
                       "    if (reply.ok !== true) throw new Error('bad ping reply');"
                       "    window.__pings.push(performance.now() - t);"
                       "    await new Promise(function (r) { setTimeout(r, 10); });"
                       "  }"
                       "})(); return true;",
               600s);
}

struct BurstEnd {
    int fulfilled = 0;
    int rejected = 0;
    std::size_t pings = 0;
    double first_ping_ms = 0;  // queued behind the burst's own bridge messages
    double median_ping_ms = 0;
    double worst_ping_ms = 0;
};

// Stops the pings and waits for every call of the burst to settle.
BurstEnd finish_burst(WebKitWebView* view) {
    const json end = call_async(view, R"(
        window.__stopPings = true;
        const settled = await Promise.allSettled(window.__calls);
        return {
          fulfilled: settled.filter(function (s) { return s.status === 'fulfilled'; }).length,
          rejected: settled.filter(function (s) { return s.status === 'rejected'; }).length,
          pings: window.__pings.length, first: window.__pings[0] || 0,
          median: window.__pings.slice().sort(function (a, b) { return a - b; })[window.__pings.length >> 1] || 0,
          worst: Math.max(0, ...window.__pings)
        };)",
                                 120s);
    return {end.at("fulfilled").get<int>(), end.at("rejected").get<int>(), end.at("pings").get<std::size_t>(),
            end.at("first").get<double>(),  end.at("median").get<double>(),    end.at("worst").get<double>()};
}

// Keeps everything in dunst's history, so that the history holds every title. A display without
// input is idle: with an idle threshold, dunst would stop expiring notifications in a long run,
// and its queue would only grow.
constexpr const char* unlimited_dunstrc = R"([global]
history_length = 100000
notification_limit = 20
idle_threshold = 0
)";

TEST(NotificationLoadTest, RoundsOfBridgeCallsAndEventsReachDunstEachExactlyOnce) {
    constexpr int rounds = 3;
    constexpr int per_kind = 500;
    NotificationServer dunst(unlimited_dunstrc);
    FixtureServer pages;
    StderrCapture log;
    InProcessApp app("?clinicUrl=" + escaped(pages.child(pages.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
    WebKitWebView* view = app.view();

    const auto shown = [&] { return log.count("[Quorel ERP] notification shown via "); };
    std::vector<double> round_seconds;
    double worst_ping_ms = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        start_burst(view, "round " + std::to_string(round), per_kind, per_kind);
        const auto expected = static_cast<std::size_t>(2 * per_kind * (round + 1));
        EXPECT_TRUE(iterate_until([&] { return shown() >= expected; }, 600s)) << shown() << " of " << expected;
        round_seconds.push_back(seconds_since(start));
        const BurstEnd end = finish_burst(view);
        EXPECT_EQ(end.fulfilled, per_kind);
        EXPECT_EQ(end.rejected, 0);
        EXPECT_GT(end.pings, 0u);
        worst_ping_ms = std::max(worst_ping_ms, end.worst_ping_ms);
        std::cout << "round " << round << ": desktop_ping first " << end.first_ping_ms << " ms, median "
                  << end.median_ping_ms << " ms, worst " << end.worst_ping_ms << " ms over " << end.pings
                  << " pings" << std::endl;
        // Answering between rounds.
        EXPECT_EQ(call_async(view, "return (await __SHELL__.core.invoke('desktop_ping', {})).ok;"), true);
    }
    iterate_for(500ms);
    EXPECT_EQ(shown(), static_cast<std::size_t>(2 * per_kind * rounds));
    EXPECT_EQ(log.count("native-notification event failed"), 0u);
    EXPECT_EQ(log.count("show_native_notification failed"), 0u);
    EXPECT_EQ(log.count("CRITICAL"), 0u);

    std::map<std::string, int> seen;
    for (const ShownNotification& entry : dunst.wait_for_history(2 * per_kind * rounds, 120s)) ++seen[entry.summary];
    std::set<std::string> missing;
    for (int round = 0; round < rounds; ++round)
        for (int i = 0; i < per_kind; ++i)
            for (const char* kind : {" event ", " call "}) {
                const std::string title = "round " + std::to_string(round) + kind + std::to_string(i);
                if (seen[title] != 1) missing.insert(title + " x" + std::to_string(seen[title]));
                seen.erase(title);
            }
    EXPECT_TRUE(missing.empty()) << missing.size() << " titles not shown exactly once, e.g. " << *missing.begin();
    EXPECT_TRUE(seen.empty()) << seen.size() << " unexpected titles, e.g. " << seen.begin()->first;

    std::cout << "dunst load: " << rounds << " rounds of " << per_kind << " calls + " << per_kind << " events;";
    for (const double seconds : round_seconds)
        std::cout << ' ' << seconds << " s (" << 2 * per_kind / seconds << " notifications/s)";
    std::cout << "; worst desktop_ping during the bursts " << worst_ping_ms << " ms" << std::endl;
}

// A server that answers every Notify only after 2 s: the deliveries wait side by side, not one
// after another, and the window answers while they wait.
TEST(NotificationLoadTest, SlowServerAnswersAHundredAtOnce) {
    constexpr int calls = 100;
    SlowNotificationServer server(2s);
    FixtureServer pages;
    StderrCapture log;
    InProcessApp app("?clinicUrl=" + escaped(pages.child(pages.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
    WebKitWebView* view = app.view();

    const auto start = Clock::now();
    start_burst(view, "slow", 0, calls);
    // Deliveries wait on the server side by side: one after another, it would never hold two.
    EXPECT_TRUE(iterate_until([&] { return server.most_waiting() >= 2; }, 60s)) << server.most_waiting();
    // The window answers while they wait.
    EXPECT_EQ(call_async(view, "return (await __SHELL__.core.invoke('desktop_ping', {})).ok;"), true);
    EXPECT_LT(server.answered().size(), static_cast<std::size_t>(calls));
    const auto shown = [&] { return log.count("[Quorel ERP] show_native_notification ok (title=\"slow call "); };
    EXPECT_TRUE(iterate_until([&] { return shown() == calls; }, 120s)) << shown();
    const double burst_seconds = seconds_since(start);
    const BurstEnd end = finish_burst(view);
    EXPECT_EQ(end.fulfilled, calls);
    EXPECT_EQ(log.count("[Quorel ERP] notification shown via desktop-notifier"), static_cast<std::size_t>(calls));
    EXPECT_EQ(log.count("desktop-notifier failed"), 0u);
    EXPECT_EQ(log.count("show_native_notification failed"), 0u);

    std::vector<std::string> answered = server.answered();
    std::sort(answered.begin(), answered.end());
    std::vector<std::string> expected;
    for (int i = 0; i < calls; ++i) expected.push_back("slow call " + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answered, expected);

    std::cout << "slow server (2 s per answer): " << calls << " notifications in " << burst_seconds << " s, "
              << server.most_waiting() << " waiting at the server at once; desktop_ping meanwhile: first " << end.first_ping_ms << " ms, median " << end.median_ping_ms
              << " ms, worst " << end.worst_ping_ms << " ms over " << end.pings << " pings"
              << std::endl;
}

}  // namespace
}  // namespace quorel::test
