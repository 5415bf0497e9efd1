#include "app/notification_event.hpp"

#include "app/delivery_queue.hpp"
#include "base/log.hpp"
#include "base/page_bounds.hpp"

#include <pthread.h>

#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace quorel {

namespace {

// The same stack that the platform's spawned threads get by default elsewhere; a burst of
// events then costs 2 MiB of address space per thread, not the 8 MiB of the main thread's limit.
constexpr std::size_t delivery_stack_size = 2 * 1024 * 1024;

// Starts one detached thread for `drain`; a refusal is told at once with the system's text.
void start_delivery_thread(std::move_only_function<void()> drain, std::move_only_function<void(std::string)> refused) {
    using Drain = std::move_only_function<void()>;
    auto* owned = new Drain(std::move(drain));
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, delivery_stack_size);
        pthread_t thread;
        error = pthread_create(
            &thread, &attributes,
            [](void* raw) -> void* {
                const std::unique_ptr<Drain> run(static_cast<Drain*>(raw));
                (*run)();
                return nullptr;
            },
            owned);
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        delete owned;
        refused(std::generic_category().message(error));
    }
}

DeliveryQueue& event_deliveries() {
    // Never destroyed: its threads may still run while the process exits.
    static auto* deliveries = new DeliveryQueue(bounds::max_concurrent_event_deliveries,
                                                bounds::max_waiting_event_deliveries, NotificationBytes::shared());
    return *deliveries;
}

}  // namespace

void deliver_event_notification(std::string title, std::string body, const DeliverFunction& deliver) {
    if (auto result = deliver(title, body); !result) {
        log::line("native-notification event failed: " + result.error());
    }
}

void deliver_event_notification(std::string title, std::string body) {
    deliver_event_notification(std::move(title), std::move(body), [](std::string_view t, std::string_view b) {
        return notification::deliver_notification(t, b);
    });
}

void handle_native_notification_event(const shell::Event& event, DeliverFunction deliver) {
    auto parsed = shell::parse_page_json(event.payload);
    if (!parsed) {
        log::line("native-notification: invalid payload " + log::quoted(event.payload));
        return;
    }
    // Moved out of the parsed payload: the texts are not copied.
    std::string title = shell::take_string_member(*parsed, "title").value_or("Quorel ERP");
    std::string body = shell::take_string_member(*parsed, "body").value_or(" ");
    parsed = {};
    const std::size_t bytes = title.size() + body.size();
    const auto refusal = event_deliveries().post(QueuedDelivery{
        .bytes = bytes,
        .run = [title = std::move(title), body = std::move(body), deliver = std::move(deliver)]() mutable {
            deliver_event_notification(std::move(title), std::move(body), deliver);
        },
        .lose = [](const std::string& reason) { log::line("native-notification event failed: delivery thread: " + reason); },
        .start_thread = start_delivery_thread,
    });
    if (refusal == DeliveryQueue::Refusal::too_many_waiting) {
        log::line("native-notification event failed: too many notifications waiting (at most " +
                  std::to_string(bounds::max_waiting_event_deliveries) + ")");
    } else if (refusal == DeliveryQueue::Refusal::too_many_bytes) {
        log::line("native-notification event failed: " + notification_bytes_text(bounds::max_notification_bytes));
    }
}

void handle_native_notification_event(const shell::Event& event) {
    handle_native_notification_event(event, [](std::string_view title, std::string_view body) {
        return notification::deliver_notification(title, body);
    });
}

}  // namespace quorel
