#include "app/commands.hpp"

#include "base/log.hpp"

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

// Runs as a task on the runtime: reads the arguments, hands the delivery to the blocking pool and
// answers from a continuation, so no worker waits for a delivery.
void show_native_notification(Invocation invocation, shell::AsyncRuntime& runtime, DeliverFunction deliver) {
    auto title = invocation.string_arg("title");
    if (!title) {
        invocation.reply.reject(std::move(title).error());
        return;
    }
    auto body = invocation.string_arg("body");
    if (!body) {
        invocation.reply.reject(std::move(body).error());
        return;
    }

    std::string logged_title = *title;
    auto job = runtime.spawn_blocking<notification::DeliveryResult>(
        [deliver = std::move(deliver), title = std::move(*title), body = std::move(*body)] {
            return deliver(title, body);
        });
    job.then([reply = std::move(invocation.reply), logged_title = std::move(logged_title)](
                 std::expected<notification::DeliveryResult, shell::JoinError> outcome) mutable {
        if (!outcome) {
            reply.reject("notification task: " + outcome.error().to_string());
            return;
        }
        if (*outcome) {
            log::line("show_native_notification ok (title=" + log::quoted(logged_title) + ")");
            reply.resolve(nullptr);
        } else {
            const std::string& error = outcome->error();
            log::line("show_native_notification failed (title=" + log::quoted(logged_title) + "): " + error);
            reply.reject(error);
        }
    });
}

}  // namespace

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
