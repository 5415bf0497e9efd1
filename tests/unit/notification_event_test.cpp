#include "notification_event.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quorel {
namespace {

struct Deliveries {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, std::string>> seen;
    std::vector<std::thread::id> threads;

    DeliverFunction function() {
        return [this](std::string_view title, std::string_view body) -> notification::DeliveryResult {
            std::lock_guard guard(lock);
            seen.emplace_back(title, body);
            threads.push_back(std::this_thread::get_id());
            arrived.notify_all();
            return {};
        };
    }
    void wait_for(std::size_t count) {
        std::unique_lock guard(lock);
        arrived.wait(guard, [&] { return seen.size() >= count; });
    }
};

shell::Event event(std::string payload) { return {"native-notification", std::move(payload)}; }

TEST(NativeNotificationEventTest, TakesStringMembersAndDefaultsTheRest) {
    struct Case {
        std::string payload;
        std::pair<std::string, std::string> delivered;
    };
    const Case cases[] = {
        {R"({"title":"T","body":"B","extra":1})", {"T", "B"}},
        {"null", {"Quorel ERP", " "}},
        {R"({"title":5,"body":"x"})", {"Quorel ERP", "x"}},
        {R"({"title":null,"body":true})", {"Quorel ERP", " "}},
        {R"({"title":["a"],"body":{"b":1}})", {"Quorel ERP", " "}},
        {R"("just a text")", {"Quorel ERP", " "}},
        {R"(["T","B"])", {"Quorel ERP", " "}},
        {"42", {"Quorel ERP", " "}},
        {R"({"title":"","body":""})", {"", ""}},
        {R"({"title":"  padded ","body":"\n"})", {"  padded ", "\n"}},
    };
    for (const auto& c : cases) {
        Deliveries deliveries;
        handle_native_notification_event(event(c.payload), deliveries.function());
        deliveries.wait_for(1);
        EXPECT_EQ(deliveries.seen.at(0), c.delivered) << c.payload;
        EXPECT_NE(deliveries.threads.at(0), std::this_thread::get_id());
    }
}

TEST(NativeNotificationEventTest, InvalidPayloadIsLoggedQuotedAndNotDelivered) {
    Deliveries deliveries;
    testing::internal::CaptureStderr();
    handle_native_notification_event(event("{\"title\": \"a\nb\""), deliveries.function());
    handle_native_notification_event(event(""), deliveries.function());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Quorel ERP] native-notification: invalid payload \"{\\\"title\\\": \\\"a\\nb\\\"\"\n"
              "[Quorel ERP] native-notification: invalid payload \"\"\n");
    // A valid event afterwards is the only delivery.
    handle_native_notification_event(event("{}"), deliveries.function());
    deliveries.wait_for(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(deliveries.seen.size(), 1u);
}

TEST(NativeNotificationEventTest, BurstOfIdenticalEventsDeliversEachOnItsOwnThread) {
    constexpr std::size_t events = 200;
    Deliveries deliveries;
    for (std::size_t i = 0; i < events; ++i) {
        handle_native_notification_event(event(R"({"title":"same","body":"same"})"), deliveries.function());
    }
    deliveries.wait_for(events);
    EXPECT_EQ(deliveries.seen.size(), events);
}

TEST(NativeNotificationEventTest, FailedDeliveryLogsTheErrorUnquoted) {
    testing::internal::CaptureStderr();
    deliver_event_notification("t", "b", [](std::string_view, std::string_view) -> notification::DeliveryResult {
        return std::unexpected("no path worked: run `scripts/run` \"here\"");
    });
    deliver_event_notification("t", "b", [](std::string_view, std::string_view) -> notification::DeliveryResult {
        return {};
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Quorel ERP] native-notification event failed: no path worked: run `scripts/run` \"here\"\n");
}

// With no address space left for a thread stack, the event is logged as failed and the process lives on.
void handle_event_without_room_for_a_thread() {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{used + (1u << 20), used + (1u << 20)};
    setrlimit(RLIMIT_AS, &limit);
    handle_native_notification_event(event(R"({"title":"t"})"),
                                     [](std::string_view, std::string_view) -> notification::DeliveryResult {
                                         std::abort();
                                     });
    std::_Exit(0);
}

TEST(NativeNotificationEventDeathTest, RefusedThreadIsLoggedNotFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(handle_event_without_room_for_a_thread(), testing::ExitedWithCode(0),
                "\\[Quorel ERP\\] native-notification event failed: delivery thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace quorel
