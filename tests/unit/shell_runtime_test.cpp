#include "shell/async_runtime.hpp"
#include "shell/events.hpp"
#include "shell/invocation.hpp"
#include "base/page_bounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace quorel::shell {
namespace {

struct Recorded {
    int calls = 0;
    bool ok = false;
    Json value;
};

Reply recording_reply(Recorded& into) {
    return Reply([&into](bool ok, Json value) {
        ++into.calls;
        into.ok = ok;
        into.value = std::move(value);
    });
}

TEST(ReplyTest, AnswersOnceAndRejectsWhenDroppedUnanswered) {
    Recorded first;
    {
        Reply reply = recording_reply(first);
        reply.resolve(Json(7));
        reply.reject(Json("late"));
        EXPECT_TRUE(reply.answered());
    }
    EXPECT_EQ(first.calls, 1);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.value, Json(7));

    Recorded dropped;
    { Reply reply = recording_reply(dropped); }
    EXPECT_EQ(dropped.calls, 1);
    EXPECT_FALSE(dropped.ok);
    EXPECT_TRUE(dropped.value.is_string());

    // A moved-from reply owes nothing; assigning over an unanswered one settles the old call.
    Recorded moved, replaced;
    Reply a = recording_reply(moved);
    Reply b = std::move(a);
    Reply c = recording_reply(replaced);
    c = std::move(b);
    EXPECT_EQ(replaced.calls, 1);
    EXPECT_FALSE(replaced.ok);
    EXPECT_EQ(moved.calls, 0);
    c.resolve(nullptr);
    EXPECT_EQ(moved.calls, 1);
}

TEST(InvocationTest, StringArgumentTexts) {
    const std::string missing =
        "invalid args `title` for command `show_native_notification`: "
        "command show_native_notification missing required key title";
    struct Case {
        Json args;
        std::expected<std::string, std::string> expected;
    };
    const Case cases[] = {
        {Json{{"title", "Hi"}, {"body", "x"}}, "Hi"},
        {Json{{"title", ""}}, ""},
        {Json::object(), std::unexpected(missing)},
        {Json(nullptr), std::unexpected(missing)},
        {Json::array({"title"}), std::unexpected(missing)},
        {Json{{"title", 5}},
         std::unexpected("invalid args `title` for command `show_native_notification`: "
                         "[json.exception.type_error.302] type must be string, but is number")},
        {Json{{"title", nullptr}},
         std::unexpected("invalid args `title` for command `show_native_notification`: "
                         "[json.exception.type_error.302] type must be string, but is null")},
    };
    for (const auto& c : cases) {
        Invocation invocation{"show_native_notification", c.args, Reply(), {}};
        EXPECT_EQ(invocation.string_arg("title"), c.expected) << c.args.dump();
    }
}

TEST(PageJsonTest, NulBytesAndDeepNestingAreRefusedBeforeTheParse) {
    using enum PageJsonError;
    const auto nest = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        std::string text;
        std::expected<Json, PageJsonError> expected;
    };
    const Case cases[] = {
        {"{}", Json::object()},
        {R"({"a":"\u0000"})", Json{{"a", std::string(1, '\0')}}},  // an escaped NUL is a character like any
        // The JSON library alone would read each of these as the text before the NUL.
        {std::string("{}") + '\0' + "junk", std::unexpected(nul_byte)},
        {std::string("{}") + '\0', std::unexpected(nul_byte)},
        {std::string("{\"a\":\"x") + '\0' + "\"}", std::unexpected(nul_byte)},
        {nest(bounds::max_json_depth), Json::parse(nest(bounds::max_json_depth))},
        {nest(bounds::max_json_depth + 1), std::unexpected(too_deep)},
        {nest(200'000), std::unexpected(too_deep)},
        {"", std::unexpected(not_json)},
        {"{", std::unexpected(not_json)},
        {"{} {}", std::unexpected(not_json)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_page_json(c.text), c.expected) << Json(c.text).dump();
}

TEST(EventBusTest, CallsListenersOfTheNameInOrderOnTheEmittingThread) {
    EventBus bus;
    std::vector<std::string> seen;
    const auto first = bus.listen("native-notification", [&](const Event& e) { seen.push_back("1:" + e.payload); });
    bus.listen("other", [&](const Event&) { seen.push_back("other"); });
    bus.listen("native-notification", [&](const Event& e) { seen.push_back("2:" + e.name); });

    bus.emit("native-notification", "{}");
    EXPECT_EQ(seen, (std::vector<std::string>{"1:{}", "2:native-notification"}));

    seen.clear();
    bus.unlisten(first);
    bus.unlisten(first);  // unknown ids are ignored
    std::thread::id where;
    bus.listen("native-notification", [&](const Event&) { where = std::this_thread::get_id(); });
    std::thread([&] { bus.emit("native-notification", "null"); }).join();
    EXPECT_EQ(seen, (std::vector<std::string>{"2:native-notification"}));
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(EventBusTest, ListenerMayUseTheBusItself) {
    EventBus bus;
    int nested = 0;
    std::uint64_t self = 0;
    self = bus.listen("a", [&](const Event&) {
        bus.unlisten(self);
        bus.listen("b", [&](const Event&) { ++nested; });
        bus.emit("b", "1");
    });
    bus.emit("a", "1");
    bus.emit("a", "1");
    EXPECT_EQ(nested, 1);
}

TEST(AsyncRuntimeTest, WorkersFollowTheHardwareAndTheSharedRuntimeIsOne) {
    AsyncRuntime runtime;
    EXPECT_EQ(runtime.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(&AsyncRuntime::shared(), &AsyncRuntime::shared());
}

TEST(AsyncRuntimeTest, RunsTasksAndBlockingJobs) {
    AsyncRuntime runtime(2);
    std::promise<std::thread::id> ran;
    runtime.spawn([&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());

    EXPECT_EQ(runtime.spawn_blocking<int>([] { return 42; }).join(), 42);
    int side = 0;
    EXPECT_TRUE(runtime.spawn_blocking<void>([&] { side = 1; }).join().has_value());
    EXPECT_EQ(side, 1);
}

TEST(AsyncRuntimeTest, BlockingPoolGrowsBeyondTheWorkers) {
    // Every job waits for all the others, so they only finish if each got a thread of its own.
    constexpr int jobs = 40;
    AsyncRuntime runtime(1);
    std::latch all_running(jobs);
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < jobs; ++i) {
        handles.push_back(runtime.spawn_blocking<int>([&, i] {
            all_running.arrive_and_wait();
            return i;
        }));
    }
    for (int i = 0; i < jobs; ++i) EXPECT_EQ(handles[i].join(), i);
}

TEST(AsyncRuntimeTest, ThenHandsTheOutcomeToAWorker) {
    AsyncRuntime runtime(1);
    std::promise<std::thread::id> worker_id;
    runtime.spawn([&] { worker_id.set_value(std::this_thread::get_id()); });
    const auto worker = worker_id.get_future().get();

    std::promise<std::pair<int, std::thread::id>> got;
    runtime.spawn_blocking<int>([] { return 5; }).then([&](std::expected<int, JoinError> r) {
        got.set_value({r.value_or(-1), std::this_thread::get_id()});
    });
    const auto [value, thread] = got.get_future().get();
    EXPECT_EQ(value, 5);
    EXPECT_EQ(thread, worker);
}

// With every thread of the pool held, jobs wait up to the bound; each one past it is refused at
// once with a text of its own, and every handle settles, through join() or then().
TEST(AsyncRuntimeTest, JobsPastTheWaitingBoundAreRefusedAtOnce) {
    struct Case {
        std::size_t max_waiting;
        std::size_t queued;  // jobs started while both threads are held
    };
    const Case cases[] = {{3, 2}, {3, 3}, {3, 4}, {3, 6}, {1, 2}, {0, 0}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bound " << c.max_waiting << ", queued " << c.queued);
        AsyncRuntime runtime(1, 2, c.max_waiting);
        std::promise<void> release;
        const auto gate = release.get_future().share();
        std::vector<JoinHandle<std::size_t>> held;
        for (std::size_t i = 0; i < 2; ++i) held.push_back(runtime.spawn_blocking<std::size_t>([gate] {
            gate.wait();
            return std::size_t{100};
        }));
        std::vector<JoinHandle<std::size_t>> queued;
        for (std::size_t i = 0; i < c.queued; ++i) queued.push_back(runtime.spawn_blocking<std::size_t>([i] { return i; }));
        std::promise<std::expected<std::size_t, JoinError>> last;
        runtime.spawn_blocking<std::size_t>([] { return std::size_t{7}; }).then([&](auto outcome) {
            last.set_value(std::move(outcome));
        });

        // The refused ones have settled while the threads are still held.
        const std::size_t accepted = std::min(c.queued, c.max_waiting);
        for (std::size_t i = accepted; i < c.queued; ++i) {
            const auto refused = queued[i].join();
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().to_string(),
                      "task " + std::to_string(queued[i].id()) + " was refused: " + std::to_string(c.max_waiting) +
                          (c.max_waiting == 1 ? " job is waiting" : " jobs are waiting"));
        }
        auto last_outcome = last.get_future();
        if (c.queued >= c.max_waiting) {
            ASSERT_EQ(last_outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_FALSE(last_outcome.get().has_value());
        }

        release.set_value();
        for (auto& handle : held) EXPECT_EQ(handle.join(), 100u);
        for (std::size_t i = 0; i < accepted; ++i) EXPECT_EQ(queued[i].join(), i);
        if (c.queued < c.max_waiting) {
            EXPECT_EQ(last_outcome.get(), 7u);
        }
        // Once the queue has drained, jobs are taken again.
        EXPECT_EQ(runtime.spawn_blocking<int>([] { return 1; }).join(), 1);
    }
}

TEST(AsyncRuntimeTest, ShutdownCancelsJobsThatHaveNotStartedAndDropsTasks) {
    AsyncRuntime runtime(1, 1);
    std::promise<void> release;
    std::promise<void> started;
    auto running = runtime.spawn_blocking<int>([&, gate = release.get_future().share()] {
        started.set_value();
        gate.wait();
        return 1;
    });
    started.get_future().wait();
    auto waiting = runtime.spawn_blocking<int>([] { return 2; });

    std::promise<std::string> continued;
    runtime.spawn_blocking<int>([] { return 3; }).then([&](std::expected<int, JoinError> r) {
        continued.set_value(r ? "ran" : r.error().to_string());
    });

    runtime.shutdown();
    const auto cancelled = waiting.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().task_id, waiting.id());
    EXPECT_EQ(cancelled.error().to_string(), "task " + std::to_string(waiting.id()) + " was cancelled");
    EXPECT_EQ(continued.get_future().get().find("was cancelled") != std::string::npos, true);

    // The running job finishes on its own thread.
    release.set_value();
    EXPECT_EQ(running.join(), 1);

    // After shutdown a task is dropped unrun and its captures let go.
    Recorded dropped;
    runtime.spawn([reply = std::make_shared<Reply>(recording_reply(dropped))] { reply->resolve(1); });
    EXPECT_EQ(dropped.calls, 1);
    EXPECT_FALSE(dropped.ok);
    EXPECT_FALSE(runtime.spawn_blocking<int>([] { return 4; }).join().has_value());
}

}  // namespace
}  // namespace quorel::shell
