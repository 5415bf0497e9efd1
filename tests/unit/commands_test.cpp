/*
 * Drives dispatch_command with recorded replies and fake delivery functions to pin down how the
 * two application commands behave. desktop_ping is answered inline on the calling thread;
 * show_native_notification is checked and then delivered as a job on the AsyncRuntime, and
 * answered from whichever thread finishes it. The tests follow a call through validation, logging
 * to stderr, delivery, task cancellation or refusal by the pool, the notification byte budget and
 * the bound on concurrent deliveries. Blocking delivery functions and promises hold jobs at known
 * points, so each assertion is made in a known state.
 */
#include "app/commands.hpp"
#include "app/delivery_queue.hpp"
#include "base/page_bounds.hpp"
#include "support/held_deliveries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

namespace quorel {
namespace {

using shell::Invocation;
using shell::Json;
using shell::Reply;
using test::HeldDeliveries;
using test::wait_for_empty_budget;

// Records the one answer of a call, from whatever thread gives it.
struct Answer {
    // Guards count, ok and value, which the reply callback writes from a worker thread while the
    // test reads them.
    std::mutex lock;
    std::condition_variable ready;
    // Counts answers rather than flagging one, so a doubled answer would show as a count above
    // one.
    int count = 0;
    bool ok = false;
    Json value;

    // The returned Reply keeps a pointer to this Answer, so the Answer must outlive every call
    // made with it; the tests keep each Answer until it has been waited on.
    Reply reply() {
        return Reply([this](bool answered_ok, Json answered) {
            std::lock_guard guard(lock);
            ++count;
            ok = answered_ok;
            value = std::move(answered);
            ready.notify_all();
        });
    }
    void wait() {
        std::unique_lock guard(lock);
        ready.wait(guard, [&] { return count > 0; });
    }
};

struct Deliveries {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> seen;
    // Returned by every call, so a test sets it before dispatching to choose between success and a
    // failure text.
    notification::DeliveryResult result;

    DeliverFunction function() {
        return [this](std::string_view title, std::string_view body) {
            std::lock_guard guard(lock);
            seen.emplace_back(title, body);
            return result;
        };
    }
};

// Builds an invocation whose reply records into answer; the last member is left default.
Invocation call(std::string command, Json args, Answer& answer) {
    return Invocation{std::move(command), std::move(args), answer.reply(), {}};
}

TEST(DesktopPingTest, AnswersTheFixedReplyInlineWhateverTheArguments) {
    shell::AsyncRuntime runtime(1);
    Deliveries deliveries;
    for (const Json& args : {Json::object(), Json{{"title", "x"}, {"zz", 1}}, Json(nullptr)}) {
        Answer answer;
        auto invocation = call("desktop_ping", args, answer);
        // dispatch_command returns true when it takes the command. desktop_ping ignores its
        // arguments, even null, and answers before returning, so count is read without waiting.
        EXPECT_TRUE(dispatch_command(invocation, runtime, deliveries.function()));
        ASSERT_EQ(answer.count, 1);  // before dispatch returned
        EXPECT_TRUE(answer.ok);
        // The fixed reply serialises with sorted keys to exactly 48 bytes.
        EXPECT_EQ(answer.value.dump(), R"({"app":"quorel-erp","ok":true,"version":"1.0.0"})");
        EXPECT_EQ(answer.value.dump().size(), 48u);
    }
}

TEST(DispatchCommandTest, LeavesOtherNamesUnanswered) {
    shell::AsyncRuntime runtime(1);
    Deliveries deliveries;
    // Names are matched exactly: changed case, a trailing space or a suffix are not commands.
    for (const char* name : {"Desktop_ping", "desktop_ping ", "show_native_notification2", "", "SHOW_NATIVE_NOTIFICATION"}) {
        Answer answer;
        auto invocation = call(name, Json{{"title", "t"}, {"body", "b"}}, answer);
        EXPECT_FALSE(dispatch_command(invocation, runtime, deliveries.function())) << name;
        // An unhandled invocation is left as it came, with its command intact and its reply
        // unanswered, for another handler to take.
        EXPECT_EQ(invocation.command, name);
        EXPECT_FALSE(invocation.reply.answered()) << name;
        // The test settles the unanswered reply itself before the invocation goes out of scope.
        invocation.reply.resolve(nullptr);
    }
    EXPECT_TRUE(deliveries.seen.empty());
}

TEST(ShowNativeNotificationTest, RejectsBadArgumentsWithoutDeliveringOrLogging) {
    struct Case {
        Json args;
        std::string rejection;
    };
    // Arguments are checked title first, then body; the rejection names the key and carries either
    // a missing-key message or the JSON library's type error text.
    const Case cases[] = {
        {Json::object(),
         "invalid args `title` for command `show_native_notification`: "
         "command show_native_notification missing required key title"},
        {Json{{"body", "b"}},
         "invalid args `title` for command `show_native_notification`: "
         "command show_native_notification missing required key title"},
        {Json{{"title", 5}, {"body", "b"}},
         "invalid args `title` for command `show_native_notification`: "
         "[json.exception.type_error.302] type must be string, but is number"},
        {Json{{"title", "t"}},
         "invalid args `body` for command `show_native_notification`: "
         "command show_native_notification missing required key body"},
        {Json{{"title", "t"}, {"body", nullptr}},
         "invalid args `body` for command `show_native_notification`: "
         "[json.exception.type_error.302] type must be string, but is null"},
    };
    shell::AsyncRuntime runtime(2);
    Deliveries deliveries;
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        Answer answer;
        auto invocation = call("show_native_notification", c.args, answer);
        EXPECT_TRUE(dispatch_command(invocation, runtime, deliveries.function()));
        answer.wait();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json(c.rejection)) << c.args.dump();
    }
    // Rejected arguments produce no log line and never reach the delivery function.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(deliveries.seen.empty());
}

TEST(ShowNativeNotificationTest, DeliversTextsAsReceivedAndLogsTheQuotedTitle) {
    struct Case {
        std::string title, body;
        notification::DeliveryResult result;
        bool ok;
        std::string log;
    };
    // The log quotes the title with JSON-style escapes for quotes and newlines, while the texts
    // are delivered unchanged. On failure the error text follows the colon unescaped and is also
    // the rejection value.
    const Case cases[] = {
        {"Hi", "there", {}, true, "[Quorel ERP] show_native_notification ok (title=\"Hi\")\n"},
        {"", "", {}, true, "[Quorel ERP] show_native_notification ok (title=\"\")\n"},
        {"  say \"x\"\nnext ", " b ", {}, true,
         "[Quorel ERP] show_native_notification ok (title=\"  say \\\"x\\\"\\nnext \")\n"},
        {"T", "B", std::unexpected("every path failed\nadvice"), false,
         "[Quorel ERP] show_native_notification failed (title=\"T\"): every path failed\nadvice\n"},
    };
    shell::AsyncRuntime runtime(2);
    for (const auto& c : cases) {
        Deliveries deliveries;
        deliveries.result = c.result;
        Answer answer;
        auto invocation = call("show_native_notification", Json{{"title", c.title}, {"body", c.body}}, answer);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(dispatch_command(invocation, runtime, deliveries.function()));
        answer.wait();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.value, c.ok ? Json(nullptr) : Json(c.result.error()));
        ASSERT_EQ(deliveries.seen.size(), 1u);
        EXPECT_EQ(deliveries.seen[0], std::make_pair(c.title, c.body));
    }
}

// The deliver function blocks on the gate, so both calls stay unanswered until release; two
// identical calls are both delivered, not merged.
TEST(ShowNativeNotificationTest, RunsOffTheCallingThreadAndDoesNotDeduplicate) {
    shell::AsyncRuntime runtime(1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> delivered = 0;
    DeliverFunction deliver = [&](std::string_view, std::string_view) -> notification::DeliveryResult {
        gate.wait();
        ++delivered;
        return {};
    };
    Answer first, second;
    auto a = call("show_native_notification", Json{{"title", "same"}, {"body", "same"}}, first);
    auto b = call("show_native_notification", Json{{"title", "same"}, {"body", "same"}}, second);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(dispatch_command(a, runtime, deliver));
    EXPECT_TRUE(dispatch_command(b, runtime, deliver));
    // Both deliveries are held, yet the single worker is free for other work.
    std::promise<void> worker_free;
    // Runs on the runtime's single worker; that it runs while both deliveries are blocked shows
    // the deliveries are not holding that worker.
    runtime.spawn([&] { worker_free.set_value(); });
    worker_free.get_future().wait();
    EXPECT_EQ(first.count + second.count, 0);
    release.set_value();
    first.wait();
    second.wait();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(delivered, 2);
    EXPECT_TRUE(first.ok && second.ok);
}

TEST(ShowNativeNotificationTest, CancelledDeliveryRejectsWithTheTaskText) {
    // The held blocking task occupies the pool until released, so the notification's job is queued
    // behind it and has not started when shutdown runs.
    shell::AsyncRuntime runtime(1, 1);
    std::promise<void> release;
    std::promise<void> holding;
    auto held = runtime.spawn_blocking<int>([&, gate = release.get_future().share()] {
        holding.set_value();
        gate.wait();
        return 0;
    });
    holding.get_future().wait();

    Deliveries deliveries;
    Answer answer;
    auto invocation = call("show_native_notification", Json{{"title", "t"}, {"body", "b"}}, answer);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dispatch_command(invocation, runtime, deliveries.function()));
    // One worker runs tasks in order: once this one runs, the command has queued its job.
    std::promise<void> queued;
    runtime.spawn([&] { queued.set_value(); });
    queued.get_future().wait();

    // Shutting down with the job still queued cancels it; the reply is a rejection naming the job
    // as task 2, after the held task, and nothing is logged or delivered.
    runtime.shutdown();
    answer.wait();
    release.set_value();
    held.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("notification task: task 2 was cancelled"));
    EXPECT_TRUE(deliveries.seen.empty());
}

// A call past the pool's waiting bound is answered at once, without waiting for a thread.
TEST(ShowNativeNotificationTest, RefusedDeliveryRejectsWithTheBoundsText) {
    // held occupies the pool and waiting takes the only waiting place, so the notification's job,
    // task 3, is refused at once; the answer arrives before held is released.
    shell::AsyncRuntime runtime(1, 1, 1);
    std::promise<void> release;
    auto held = runtime.spawn_blocking<int>([gate = release.get_future().share()] {
        gate.wait();
        return 0;
    });
    auto waiting = runtime.spawn_blocking<int>([] { return 1; });

    Deliveries deliveries;
    Answer answer;
    auto invocation = call("show_native_notification", Json{{"title", "t"}, {"body", "b"}}, answer);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dispatch_command(invocation, runtime, deliveries.function()));
    answer.wait();
    release.set_value();
    EXPECT_EQ(held.join(), 0);
    EXPECT_EQ(waiting.join(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("notification task: task 3 was refused: 1 job is waiting"));
    EXPECT_TRUE(deliveries.seen.empty());
}


// With a running call holding all but `room` bytes of the budget, a call of `next` bytes is taken
// when it fits exactly or with room to spare, and refused at once with the budget's text past it.
TEST(ShowNativeNotificationTest, CallsPastTheNotificationByteBoundAreRefused) {
    // Room left in the byte budget while the first call is held; the second call is sized to fall
    // just under, at and over it.
    constexpr std::size_t room = 10;
    struct Case {
        const char* name;
        std::size_t next;
        bool taken;
    };
    const Case cases[] = {{"below", room - 1, true}, {"at", room, true}, {"above", room + 1, false}};
    // The held call uses max_notification_bytes - room - 1 bytes of body plus a one-byte title,
    // leaving exactly room bytes. Example with room 10: a second call of 11 bytes exceeds the
    // bound by one and is refused.
    const std::string held_body(bounds::max_notification_bytes - room - 1, 'b');
    for (const auto& c : cases) {
        shell::AsyncRuntime runtime(2);
        HeldDeliveries deliveries;
        Answer holding, next;
        auto first = call("show_native_notification", Json{{"title", "h"}, {"body", held_body}}, holding);
        ASSERT_TRUE(dispatch_command(first, runtime, deliveries.function()));
        deliveries.wait_started(1);
        // The title counts as well as the body.
        auto second = call("show_native_notification", Json{{"title", "n"}, {"body", std::string(c.next - 1, 'x')}}, next);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(dispatch_command(second, runtime, deliveries.function()));
        if (c.taken) {
            deliveries.wait_started(2);
            EXPECT_EQ(next.count, 0) << c.name;
        } else {
            next.wait();
            EXPECT_FALSE(next.ok) << c.name;
            // The refusal text carries the budget's byte figure; the refused call never reaches
            // the delivery function, so only one delivery starts.
            EXPECT_EQ(next.value, Json("notification refused: the notifications waiting hold more than 67108864 bytes"))
                << c.name;
        }
        deliveries.release();
        holding.wait();
        next.wait();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(holding.ok) << c.name;
        EXPECT_EQ(next.ok, c.taken) << c.name;
        EXPECT_EQ(deliveries.started, c.taken ? 2u : 1u) << c.name;
        // Waits until released calls have given back their bytes, so the next case starts with the
        // whole budget.
        wait_for_empty_budget();
    }
}

// Calls beyond the bound wait for a running one to end; none is lost.
TEST(ShowNativeNotificationTest, AtMostTheBoundDeliverAtOnce) {
    // Dispatches 36 calls more than the concurrency bound, all held by the delivery function.
    constexpr std::size_t calls = bounds::max_concurrent_command_deliveries + 36;
    shell::AsyncRuntime runtime(2);
    HeldDeliveries deliveries;
    std::vector<Answer> answers(calls);
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < calls; ++i) {
        auto invocation = call("show_native_notification", Json{{"title", std::to_string(i)}, {"body", "b"}}, answers[i]);
        ASSERT_TRUE(dispatch_command(invocation, runtime, deliveries.function()));
    }
    deliveries.wait_started(bounds::max_concurrent_command_deliveries);
    // Gives the extra calls time to start if the bound did not hold, before checking that only the
    // bound have started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard guard(deliveries.lock);
        EXPECT_EQ(deliveries.started, bounds::max_concurrent_command_deliveries);
    }
    deliveries.release();
    for (Answer& answer : answers) {
        answer.wait();
        EXPECT_TRUE(answer.ok);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(deliveries.started, calls);
    // Every call is eventually delivered and answered, and no more than the bound ran at the same
    // time.
    EXPECT_EQ(deliveries.peak, bounds::max_concurrent_command_deliveries);
    wait_for_empty_budget();
}

}  // namespace
}  // namespace quorel
