// Load on the relay and the listener: a burst of native-notification events from the page and
// concurrent show_native_notification calls. Every request ends as a delivery or a logged
// failure, nothing is lost, and the app keeps answering desktop_ping meanwhile.
#include "support/notification_server.hpp"
#include "support/process_status.hpp"
#include "support/relay_harness.hpp"

#include <gtest/gtest.h>

#include "base/page_bounds.hpp"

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
    InProcessApp app("?clinicUrl=" + escaped(server.child(server.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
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

std::size_t threads_now() { return static_cast<std::size_t>(self_status("Threads")); }

// The most threads the process had while it lives, sampled by the main loop every few milliseconds.
class ThreadPeak {
public:
    ThreadPeak() : source_(g_timeout_add(5, sample, this)) {}
    ~ThreadPeak() { g_source_remove(source_); }
    std::size_t peak() const { return peak_; }

private:
    static gboolean sample(gpointer self) {
        auto* me = static_cast<ThreadPeak*>(self);
        me->peak_ = std::max(me->peak_, threads_now());
        return G_SOURCE_CONTINUE;
    }
    std::size_t peak_ = threads_now();
    guint source_;
};

// A framed page floods the relay with native-notification events and event listeners. Events
// wait for a bounded number of delivery threads, listeners past the window's bound are refused,
// and desktop_ping keeps being answered.
TEST(RelayLoadTest, EventsAndListenersFromAFramedPageStayWithinTheBounds) {
    constexpr int events = 3000, listens = 2000;
    EmptySessionBus bus;  // every delivery fails: each ends as a logged failure
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    FixtureServer server;
    StderrCapture log;
    InProcessApp app("?clinicUrl=" + escaped(server.child(server.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
    auto* view = app.view();
    ASSERT_TRUE(frame_loaded(view, server.origin_a()));
    // A first delivery starts the process's lasting helpers (D-Bus connection and the like).
    drive(view, invoke_request("warm", "plugin:event|emit",
                               {{"event", "native-notification"}, {"payload", {{"title", "warm"}, {"body", "up"}}}}));
    const std::string failed = "[Quorel ERP] native-notification event failed: ";
    ASSERT_TRUE(iterate_until([&] { return log.count(failed) == 1; }));
    const std::size_t baseline = threads_now();

    const auto start = Clock::now();
    ThreadPeak threads;
    // Every request at once, interleaved, with a relayed ping every 100.
    evaluate(view, "const frame = document.getElementById('quorel-app-frame').contentWindow;"
                   "function send(m) { frame.postMessage({drive: Object.assign({v: 1, t: 'invoke'}, m)}, '*'); }"
                   "for (let i = 0; i < " + std::to_string(std::max(events, listens)) + "; i++) {"
                   "  if (i < " + std::to_string(listens) + ") send({id: 'l' + i, cmd: 'plugin:event|listen',"
                   "    payload: {event: 'load-test', handler: i + 1}});"
                   "  if (i < " + std::to_string(events) + ") send({id: 'n' + i, cmd: 'plugin:event|emit',"
                   "    payload: {event: 'native-notification', payload: {title: 'event ' + i, body: 'load'}}});"
                   "  if (i % 100 === 0) send({id: 'p' + i, cmd: 'desktop_ping'});"
                   "}; true");
    // The bridge answers the start page's own calls meanwhile.
    const json pings = call_async(view, R"(
        const times = [];
        for (let i = 0; i < 20; i++) {
          const t = performance.now();
          const reply = await __SHELL__.core.invoke('desktop_ping', {});
          if (reply.app !== 'quorel-erp') throw new Error('bad ping reply');
          times.push(performance.now() - t);
          await new Promise(function (resolve) { setTimeout(resolve, 20); });
        }
        times.sort(function (a, b) { return a - b; });
        return {median: times[times.length >> 1], max: times[times.length - 1]};)", 120s);
    ASSERT_TRUE(pings.is_object());

    const int relayed_pings = (std::max(events, listens) + 99) / 100;
    const int requests = events + listens + relayed_pings;
    ASSERT_TRUE(wait_for(view, "__reports.filter(function (r) { return r.kind === 'reply'; }).length >= " +
                                   std::to_string(requests), 120s));
    const json replies = evaluate(view, R"(
        (function () {
          const count = {listenOk: 0, listenRefused: [], emitOk: 0, pingOk: 0, other: []};
          for (const r of __reports) {
            if (r.kind !== 'reply' || r.data.id === 'warm') continue;
            const d = r.data, kind = String(d.id)[0];
            if (kind === 'l' && d.ok && typeof d.data === 'number') count.listenOk++;
            else if (kind === 'l' && !d.ok) count.listenRefused.push(d.err);
            else if (kind === 'n' && d.ok) count.emitOk++;
            else if (kind === 'p' && d.ok && d.data.shell === 'quorel-erp') count.pingOk++;
            else count.other.push(d);
          }
          count.listenRefusedTexts = Array.from(new Set(count.listenRefused));
          count.listenRefused = count.listenRefused.length;
          return count;
        })())");
    const auto cap = static_cast<int>(bounds::max_listeners_per_window);
    EXPECT_EQ(replies["listenOk"], cap);
    EXPECT_EQ(replies["listenRefused"], listens - cap);
    EXPECT_EQ(replies["listenRefusedTexts"], json::array({"too many event listeners in window main: at most 1000"}));
    EXPECT_EQ(replies["emitOk"], events);
    EXPECT_EQ(replies["pingOk"], relayed_pings);
    EXPECT_EQ(replies["other"], json::array());

    // Every event ends as one logged failure; none is lost.
    EXPECT_TRUE(iterate_until([&] { return log.count(failed) >= static_cast<std::size_t>(events) + 1; }, 120s))
        << log.count(failed);
    const double seconds = seconds_since(start);
    iterate_for(300ms);
    EXPECT_EQ(log.count(failed), static_cast<std::size_t>(events) + 1);
    // A delivery runs on its thread with at most two helper threads of the chain at once; the
    // rest is room for threads the runtime and the libraries start on first use.
    const std::size_t allowed = baseline + 3 * bounds::max_concurrent_event_deliveries + 32;
    EXPECT_LE(threads.peak(), allowed) << "baseline " << baseline;
    EXPECT_EQ(call_async(view, "return (await __SHELL__.core.invoke('desktop_ping', {})).ok;"), true);

    std::cout << "relay bounds: " << events << " events and " << listens << " listens ended in " << seconds
              << " s; threads: " << baseline << " before, peak " << threads.peak() << " (allowed " << allowed
              << "); desktop_ping during the load: median " << pings["median"] << " ms, max " << pings["max"]
              << " ms" << std::endl;
}

}  // namespace
}  // namespace quorel::test
