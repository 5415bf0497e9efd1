#include "app/delivery_queue.hpp"
#include "app/notification_event.hpp"
#include "base/page_bounds.hpp"
#include "support/held_deliveries.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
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
    // The JSON library would stop at the NUL and take {} for the whole payload.
    handle_native_notification_event(event(std::string("{}") + '\0' + R"({"title":"x"})"), deliveries.function());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Quorel ERP] native-notification: invalid payload \"{\\\"title\\\": \\\"a\\nb\\\"\"\n"
              "[Quorel ERP] native-notification: invalid payload \"\"\n"
              "[Quorel ERP] native-notification: invalid payload \"{}\\0{\\\"title\\\":\\\"x\\\"}\"\n");
    // A valid event afterwards is the only delivery.
    handle_native_notification_event(event("{}"), deliveries.function());
    deliveries.wait_for(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(deliveries.seen.size(), 1u);
}

// A burst far larger than the bound: the listener returns at once for every event, no more than the
// bound deliver at the same time, the rest wait and start in arrival order, and none is lost.
TEST(NativeNotificationEventTest, BurstRunsAtMostTheBoundAtOnceAndLosesNothing) {
    constexpr std::size_t events = 3 * bounds::max_concurrent_event_deliveries + 7;
    // Shared with the delivery threads, which may still be leaving the function when the test ends.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        std::size_t running = 0, peak = 0;
        std::vector<std::string> started;
    };
    const auto gate = std::make_shared<Gate>();
    const DeliverFunction blocking = [gate](std::string_view title, std::string_view) -> notification::DeliveryResult {
        std::unique_lock guard(gate->lock);
        gate->started.emplace_back(title);
        gate->peak = std::max(gate->peak, ++gate->running);
        gate->changed.notify_all();
        gate->changed.wait(guard, [&] { return gate->released; });
        --gate->running;
        return {};
    };

    for (std::size_t i = 0; i < events; ++i)
        handle_native_notification_event(event(R"({"title":")" + std::to_string(i) + R"("})"), blocking);
    {
        std::unique_lock guard(gate->lock);
        gate->changed.wait(guard, [&] { return gate->started.size() == bounds::max_concurrent_event_deliveries; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard guard(gate->lock);
        EXPECT_EQ(gate->started.size(), bounds::max_concurrent_event_deliveries);
        gate->released = true;
    }
    gate->changed.notify_all();
    std::unique_lock guard(gate->lock);
    ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(30), [&] { return gate->started.size() == events; }));
    EXPECT_EQ(gate->peak, bounds::max_concurrent_event_deliveries);
    // The first ones in took the threads; every later one waited and was delivered once.
    auto number = [](const std::string& title) { return std::stoul(title); };
    std::vector<std::size_t> order;
    for (const std::string& title : gate->started) order.push_back(number(title));
    std::sort(order.begin(), order.begin() + bounds::max_concurrent_event_deliveries);
    std::sort(order.begin() + bounds::max_concurrent_event_deliveries, order.end());
    for (std::size_t i = 0; i < events; ++i) EXPECT_EQ(order[i], i);
}

// With every delivery thread held, events wait up to the bound without a word; each one past it
// writes the failure line with the reason. Once released, every waiting event is delivered and no
// refused one: each event ends as a delivery or a logged failure.
TEST(NativeNotificationEventTest, EventsPastTheWaitingBoundAreLoggedAsFailed) {
    constexpr std::size_t capacity = bounds::max_concurrent_event_deliveries + bounds::max_waiting_event_deliveries;
    const std::string refusal = "[Quorel ERP] native-notification event failed: too many notifications waiting (at most " +
                                std::to_string(bounds::max_waiting_event_deliveries) + ")\n";
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        std::vector<std::size_t> delivered;
    };
    const auto gate = std::make_shared<Gate>();
    const DeliverFunction blocking = [gate](std::string_view title, std::string_view) -> notification::DeliveryResult {
        std::unique_lock guard(gate->lock);
        gate->changed.wait(guard, [&] { return gate->released; });
        gate->delivered.push_back(std::stoul(std::string(title)));
        gate->changed.notify_all();
        return {};
    };

    struct Step {
        std::size_t posted;   // events posted in all, held threads included
        std::size_t refused;  // failure lines written by this step
    };
    const Step steps[] = {{capacity - 1, 0}, {capacity, 0}, {capacity + 1, 1}, {capacity + 4, 3}};
    std::size_t posted = 0;
    for (const auto& step : steps) {
        testing::internal::CaptureStderr();
        for (; posted < step.posted; ++posted)
            handle_native_notification_event(event(R"({"title":")" + std::to_string(posted) + R"("})"), blocking);
        std::string expected;
        for (std::size_t i = 0; i < step.refused; ++i) expected += refusal;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << "after " << step.posted << " events";
    }

    {
        std::lock_guard guard(gate->lock);
        gate->released = true;
    }
    gate->changed.notify_all();
    std::unique_lock guard(gate->lock);
    ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(30), [&] { return gate->delivered.size() >= capacity; }));
    gate->changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return gate->delivered.size() > capacity; });
    std::vector<std::size_t> delivered = gate->delivered;
    std::sort(delivered.begin(), delivered.end());
    ASSERT_EQ(delivered.size(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(delivered[i], i);
}

// Calls and events share one budget of title and body bytes. With a call holding all but `room`
// bytes, an event of `next` bytes is taken when it fits exactly or with room to spare; past it,
// it writes the failure line with the reason and is not delivered.
TEST(NativeNotificationEventTest, EventsPastTheNotificationByteBoundAreLoggedAsFailed) {
    constexpr std::size_t room = 10;
    struct Case {
        const char* name;
        std::size_t next;
        bool taken;
    };
    const Case cases[] = {{"below", room - 1, true}, {"at", room, true}, {"above", room + 1, false}};
    const std::string refusal =
        "[Quorel ERP] native-notification event failed: the notifications waiting hold more than 67108864 bytes\n";
    const std::string held_body(bounds::max_notification_bytes - room - 1, 'b');
    for (const auto& c : cases) {
        shell::AsyncRuntime runtime(1);
        test::HeldDeliveries deliveries;
        std::mutex answer_lock;
        std::condition_variable answered;
        bool holding_done = false;
        shell::Invocation holding{"show_native_notification", shell::Json{{"title", "h"}, {"body", held_body}},
                                  shell::Reply([&](bool, shell::Json) {
                                      std::lock_guard guard(answer_lock);
                                      holding_done = true;
                                      answered.notify_all();
                                  }),
                                  {}};
        testing::internal::CaptureStderr();
        ASSERT_TRUE(dispatch_command(holding, runtime, deliveries.function()));
        deliveries.wait_started(1);
        // The body counts as well as the title.
        handle_native_notification_event(event(R"({"title":")" + std::string(c.next - 1, 'x') + R"(","body":"n"})"),
                                         deliveries.function());
        if (c.taken) deliveries.wait_started(2);
        deliveries.release();
        {
            std::unique_lock guard(answer_lock);
            answered.wait(guard, [&] { return holding_done; });
        }
        test::wait_for_empty_budget();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find(refusal) != std::string::npos, !c.taken) << c.name << ": " << log.substr(0, 300);
        std::lock_guard guard(deliveries.lock);
        EXPECT_EQ(deliveries.started, c.taken ? 2u : 1u) << c.name;
    }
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
