// Load on the relay and the listener: a burst of native-notification events from the page and
// concurrent show_native_notification calls. Every request ends as a delivery or a logged
// failure, nothing is lost, and the app keeps answering desktop_ping meanwhile.
#include "support/notification_server.hpp"
#include "support/relay_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace quorel::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_load(const char* label, int events, int calls, std::chrono::seconds limit) {
    FixtureServer server;
    StderrCapture log;
    InProcessApp app;
    ASSERT_TRUE(app.open("?clinicUrl=" + escaped(server.child(server.origin_a()))));
    auto* view = app.view();

    const auto start = Clock::now();
    // As fast as the page can: every emission at once, without waiting for any.
    evaluate(view, "window.__emitted = 0; for (let i = 0; i < " + std::to_string(events) +
                       "; i++) __SHELL__.event.emit('native-notification', {title: 'event ' + i, body: 'load'})"
                       ".then(function () { window.__emitted++; }); true");
    const json outcome = call_async(view, R"(
        const calls = [];
        for (let i = 0; i < )" + std::to_string(calls) + R"(; i++)
          calls.push(__SHELL__.core.invoke('show_native_notification', {title: 'call ' + i, body: 'load'}));
        const pings = [];
        for (let i = 0; i < 20; i++) {
          const t = performance.now();
          const reply = await __SHELL__.core.invoke('desktop_ping', {});
          if (reply.app !== 'quorel-erp') throw new Error('bad ping reply');
          pings.push(performance.now() - t);
        }
        const settled = await Promise.allSettled(calls);
        pings.sort(function (a, b) { return a - b; });
        return {
          fulfilled: settled.filter(function (s) { return s.status === 'fulfilled'; }).length,
          rejected: settled.filter(function (s) { return s.status === 'rejected'; }).length,
          pingMedianMs: pings[pings.length >> 1], pingMaxMs: pings[pings.length - 1]
        };)", limit);
    ASSERT_TRUE(outcome.is_object());
    const double calls_done = seconds_since(start);
    EXPECT_EQ(outcome["fulfilled"].get<int>() + outcome["rejected"].get<int>(), calls);

    // Every request ends as a delivery ("notification shown via") or its own failure line.
    const auto shown = [&] { return log.count("[Quorel ERP] notification shown via "); };
    const auto events_failed = [&] { return log.count("[Quorel ERP] native-notification event failed: "); };
    const auto calls_failed = [&] { return log.count("[Quorel ERP] show_native_notification failed (title=\"call "); };
    const auto ended = [&] { return shown() + events_failed() + calls_failed(); };
    const auto expected = static_cast<std::size_t>(events + calls);
    EXPECT_TRUE(iterate_until([&] { return ended() >= expected; }, limit)) << ended();
    const double all_done = seconds_since(start);
    iterate_for(500ms);
    EXPECT_EQ(ended(), expected);
    EXPECT_EQ(evaluate(view, "window.__emitted"), events);
    EXPECT_EQ(log.count("[Quorel ERP] show_native_notification ok (title=\"call ") + calls_failed(),
              static_cast<std::size_t>(calls));
    EXPECT_EQ(static_cast<std::size_t>(outcome["rejected"].get<int>()), calls_failed());

    // Still answering afterwards.
    EXPECT_EQ(call_async(view, "return (await __SHELL__.core.invoke('desktop_ping', {})).ok;"), true);

    std::cout << "relay load (" << label << "): " << events << " events + " << calls << " calls; calls settled in "
              << calls_done << " s (" << outcome["fulfilled"] << " ok, " << outcome["rejected"]
              << " rejected); all " << ended() << " ended in " << all_done << " s (" << shown() << " shown, "
              << events_failed() << " events failed, " << calls_failed()
              << " calls failed); desktop_ping during the load: median " << outcome["pingMedianMs"] << " ms, max "
              << outcome["pingMaxMs"] << " ms" << std::endl;
}

// No notification server: every path of every delivery fails, so this measures the app's own work.
TEST(RelayLoadTest, ThousandEventsAndHundredCallsWithoutAServer) {
    EmptySessionBus bus;
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    run_load("no server", 1000, 100, 240s);
}

// Deliveries that reach the server take about 0.2 s each here and end one after another, so
// this run is smaller.
TEST(RelayLoadTest, EventsAndCallsReachARealServer) {
    NotificationServer dunst;
    run_load("dunst", 200, 100, 240s);
}

}  // namespace
}  // namespace quorel::test
