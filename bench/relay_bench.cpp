// Costs on the way of one notification request, without the delivery itself: the quoted form of
// a log text, desktop_ping, a show_native_notification call through the runtime (worker, blocking
// job, continuation) with a delivery that does nothing, and one native-notification event
// (payload parse and a detached thread).
#include "app/commands.hpp"
#include "base/log.hpp"
#include "app/notification_event.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using quorel::shell::Invocation;
using quorel::shell::Json;
using quorel::shell::Reply;

void BM_QuotedAsciiTitle(benchmark::State& state) {
    const std::string title = "Appointment reminder: patient 1042 at 10:30 \"room 3\"";
    for (auto _ : state) benchmark::DoNotOptimize(quorel::log::quoted(title));
}
BENCHMARK(BM_QuotedAsciiTitle);

void BM_QuotedKoreanTitle(benchmark::State& state) {
    const std::string title = "\xec\x98\x88\xec\x95\xbd \xec\x95\x8c\xeb\xa6\xbc: \xed\x99\x98\xec\x9e\x90 1042\n";
    for (auto _ : state) benchmark::DoNotOptimize(quorel::log::quoted(title));
}
BENCHMARK(BM_QuotedKoreanTitle);

void BM_DesktopPing(benchmark::State& state) {
    std::string body;
    for (auto _ : state) {
        Invocation invocation{"desktop_ping", Json::object(), Reply([&](bool, Json value) { body = value.dump(); }), {}};
        quorel::dispatch_command(invocation);
    }
    benchmark::DoNotOptimize(body);
}
BENCHMARK(BM_DesktopPing);

// Waits for `count` answers or deliveries, whichever the benchmark counts.
struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    long value = 0;
    void add() {
        std::lock_guard guard(lock);
        ++value;
        changed.notify_all();
    }
    void wait_for(long target) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return value >= target; });
    }
};

void BM_ShowNativeNotificationRoundTrip(benchmark::State& state) {
    quorel::shell::AsyncRuntime runtime;
    Counter answers;
    const quorel::DeliverFunction deliver = [](std::string_view, std::string_view) -> quorel::notification::DeliveryResult {
        return {};
    };
    long sent = 0;
    // Each call logs its "ok" line; keep them out of the report.
    const int saved = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
    for (auto _ : state) {
        Invocation invocation{"show_native_notification", Json{{"title", "T"}, {"body", "B"}},
                              Reply([&](bool, Json) { answers.add(); }), {}};
        quorel::dispatch_command(invocation, runtime, deliver);
        answers.wait_for(++sent);
    }
    dup2(saved, 2);
    close(saved);
}
BENCHMARK(BM_ShowNativeNotificationRoundTrip)->UseRealTime();

void BM_NativeNotificationEvent(benchmark::State& state) {
    Counter delivered;
    const quorel::DeliverFunction deliver = [&](std::string_view, std::string_view) -> quorel::notification::DeliveryResult {
        delivered.add();
        return {};
    };
    const quorel::shell::Event event{"native-notification", R"({"title":"T","body":"B"})"};
    long sent = 0;
    for (auto _ : state) {
        quorel::handle_native_notification_event(event, deliver);
        delivered.wait_for(++sent);
    }
}
BENCHMARK(BM_NativeNotificationEvent)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
