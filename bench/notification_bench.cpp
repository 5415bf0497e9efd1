// Delivery costs: the chain's own overhead when every path fails at once (fake facilities, no
// terminal-notifier, no osascript), and one desktop-notifier delivery to a real notification server.
// The second needs a session bus with a notification server; run it in a session of its own:
//   tests/integration/in-session build/bench/notification_bench --benchmark_repetitions=5
// (dbus-run-session there starts dunst on the first notification).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "notification/delivery_paths.hpp"
#include "notification/notification.hpp"

using namespace quorel::notification;

namespace {

class FailingFacilities : public NotificationFacilities {
public:
    DeliveryResult bind_sender_application(const std::string&) override { return {}; }
    DeliveryResult send_to_notification_center(std::string_view, std::string_view) override {
        return std::unexpected("Could not deliver notification");
    }
    DeliveryResult bind_desktop_application(const std::string& id) override {
        return std::unexpected("Application '" + id + "' can only be set once.");
    }
    DeliveryResult show_desktop_notification(std::string_view, std::string_view, std::string_view) override {
        return std::unexpected("no server");
    }
};

// Log lines go to the null device while measuring, so the terminal's speed does not count.
class QuietStderr {
public:
    QuietStderr() : saved_(::dup(STDERR_FILENO)) {
        const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_device, STDERR_FILENO);
        ::close(null_device);
    }
    ~QuietStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_;
};

void BM_ChainEveryPathFailing(benchmark::State& state) {
    FailingFacilities facilities;
    NotificationCenterApp center_app;
    const DeliveryEnvironment env{.terminal_notifier_candidates = {"/nonexistent/terminal-notifier"},
                                  .osascript = "/nonexistent/osascript",
                                  .facilities = &facilities,
                                  .center_app = &center_app};
    QuietStderr quiet;
    for (auto _ : state) {
        DeliveryResult result = deliver_notification("Appointment", "Dr. Kim at 10:30", env);
        if (result) state.SkipWithError("a path succeeded");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ChainEveryPathFailing)->Unit(benchmark::kMicrosecond);

void BM_DesktopNotifierToNotificationServer(benchmark::State& state) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("no session bus: run under tests/integration/in-session");
        return;
    }
    NotificationFacilities& facilities = *system_delivery_environment().facilities;
    // The first delivery starts the server and connects the notifier to the bus.
    if (DeliveryResult warm = notify_via_desktop_notifier("warm-up", " ", facilities); !warm) {
        state.SkipWithError(warm.error().c_str());
        return;
    }
    for (auto _ : state) {
        DeliveryResult result = notify_via_desktop_notifier("Appointment", "Dr. Kim at 10:30", facilities);
        if (!result) state.SkipWithError(result.error().c_str());
    }
}
BENCHMARK(BM_DesktopNotifierToNotificationServer)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
