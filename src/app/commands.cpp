/*
 * Handles the app's two commands. desktop_ping answers at once on the calling thread.
 * show_native_notification is spawned as a runtime task that takes title and body out of the
 * arguments and posts a CommandDelivery to one process-wide DeliveryQueue, which runs it on a
 * blocking-pool thread. The shared CommandDelivery is reached from both the run and the lose
 * callbacks, so a delivery, a lost thread or a refused post each answer the same reply. Title and
 * body bytes count against the budget shared with notification events.
 */
#include "app/commands.hpp"

#include "app/delivery_queue.hpp"
#include "base/log.hpp"
#include "base/page_bounds.hpp"

#include <memory>
#include <utility>

namespace quorel {

namespace {

using shell::Invocation;
using shell::Json;

void desktop_ping(Invocation& invocation) {
    // nlohmann's object keeps its keys sorted, so the text is {"app":…,"ok":…,"version":…}.
    Json reply = Json::object();
    reply["ok"] = true;
    reply["app"] = "quorel-erp";
    reply["version"] = "1.0.0";
    invocation.reply.resolve(std::move(reply));
}

// One call on its way: its texts are held here once, from the arguments to the answer.
struct CommandDelivery {
    std::string title;
    std::string body;
    shell::Reply reply;
    DeliverFunction deliver;

    void run() {
        const notification::DeliveryResult result = deliver(title, body);
        // Once delivered, the body is no longer needed, so its memory goes now; the title stays
        // for the log lines.
        body = {};
        if (result) {
            log::line("show_native_notification ok (title=" + log::quoted(title) + ")");
            reply.resolve(nullptr);
        } else {
            log::line("show_native_notification failed (title=" + log::quoted(title) + "): " + result.error());
            reply.reject(result.error());
        }
    }
};

DeliveryQueue& command_deliveries() {
    // Never destroyed: its threads may still run while the process exits.
    static auto* deliveries = new DeliveryQueue(bounds::max_concurrent_command_deliveries,
                                                bounds::max_waiting_blocking_jobs, NotificationBytes::shared());
    return *deliveries;
}

// Runs as a task on the runtime: reads the arguments and queues the delivery for the blocking
// pool, where at most a bounded number run at once; the delivery answers, so no worker waits.
void show_native_notification(Invocation invocation, shell::AsyncRuntime& runtime, DeliverFunction deliver) {
    // Title is taken first, so when both arguments are bad only the title's error is answered and
    // body is never read.
    auto title = invocation.take_string_arg("title");
    if (!title) {
        invocation.reply.reject(std::move(title).error());
        return;
    }
    auto body = invocation.take_string_arg("body");
    if (!body) {
        invocation.reply.reject(std::move(body).error());
        return;
    }
    // Any remaining arguments are dropped now rather than kept while the delivery is posted.
    invocation.args = {};

    // For example, a 2-byte title and a 5-byte body reserve 7 bytes, given back after the delivery
    // runs or is lost.
    const std::size_t bytes = title->size() + body->size();
    auto call = std::make_shared<CommandDelivery>(
        CommandDelivery{std::move(*title), std::move(*body), std::move(invocation.reply), std::move(deliver)});
    const auto refusal = command_deliveries().post(QueuedDelivery{
        .bytes = bytes,
        .run = [call] { call->run(); },
        .lose = [call](const std::string& reason) { call->reply.reject("notification task: " + reason); },
        .start_thread =
            [&runtime](std::move_only_function<void()> drain, std::move_only_function<void(std::string)> refused) {
                runtime.spawn_blocking<void>(std::move(drain))
                    .then([refused = std::move(refused)](std::expected<void, shell::JoinError> outcome) mutable {
                        if (!outcome) refused(outcome.error().to_string());
                    });
            },
    });
    // A refused post drops the delivery unrun, so the reply is rejected here. The waiting case is
    // worded as a JoinError with a fresh job id, the same kind of error the blocking pool itself
    // reports.
    if (refusal == DeliveryQueue::Refusal::too_many_waiting) {
        const shell::JoinError refused{runtime.new_job_id(), bounds::max_waiting_blocking_jobs};
        call->reply.reject("notification task: " + refused.to_string());
    } else if (refusal == DeliveryQueue::Refusal::too_many_bytes) {
        call->reply.reject("notification refused: " + notification_bytes_text(bounds::max_notification_bytes));
    }
}

}  // namespace

// The notification call is moved into a spawned task and answered later; ping is answered before
// this returns; false leaves an unknown command untouched.
bool dispatch_command(Invocation& invocation, shell::AsyncRuntime& runtime, DeliverFunction deliver) {
    if (invocation.command == "show_native_notification") {
        runtime.spawn([call = std::move(invocation), &runtime, deliver = std::move(deliver)]() mutable {
            show_native_notification(std::move(call), runtime, std::move(deliver));
        });
        return true;
    }
    if (invocation.command == "desktop_ping") {
        desktop_ping(invocation);
        return true;
    }
    return false;
}

bool dispatch_command(Invocation& invocation) {
    return dispatch_command(invocation, shell::AsyncRuntime::shared(),
                            [](std::string_view title, std::string_view body) {
                                return notification::deliver_notification(title, body);
                            });
}

}  // namespace quorel
