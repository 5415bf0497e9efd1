#include "notification_event.hpp"

#include "log.hpp"

#include <pthread.h>

#include <system_error>
#include <memory>
#include <utility>

namespace quorel {

namespace {

// The same stack that the platform's spawned threads get by default elsewhere; a burst of
// events then costs 2 MiB of address space per thread, not the 8 MiB of the main thread's limit.
constexpr std::size_t delivery_stack_size = 2 * 1024 * 1024;

struct EventDelivery {
    std::string title;
    std::string body;
    DeliverFunction deliver;
};

void* run_event_delivery(void* raw) {
    std::unique_ptr<EventDelivery> job(static_cast<EventDelivery*>(raw));
    deliver_event_notification(std::move(job->title), std::move(job->body), job->deliver);
    return nullptr;
}

std::string string_member_or(const shell::Json& value, const char* name, const char* fallback) {
    if (value.is_object()) {
        if (const auto found = value.find(name); found != value.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return fallback;
}

// Starts one detached thread for the delivery; returns the system's error number when refused.
int start_delivery_thread(std::unique_ptr<EventDelivery> job) {
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) return error;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, delivery_stack_size);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, run_event_delivery, job.get());
    pthread_attr_destroy(&attributes);
    if (error == 0) job.release();  // the thread owns it now
    return error;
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
    const auto payload = shell::Json::parse(event.payload, nullptr, false);
    if (payload.is_discarded()) {
        log::line("native-notification: invalid payload " + log::quoted(event.payload));
        return;
    }
    auto job = std::make_unique<EventDelivery>(EventDelivery{
        string_member_or(payload, "title", "Quorel ERP"),
        string_member_or(payload, "body", " "),
        std::move(deliver),
    });
    if (const int error = start_delivery_thread(std::move(job)); error != 0) {
        // The system would not give one more thread: this event is lost, say so rather than crash.
        log::line("native-notification event failed: delivery thread: " + std::generic_category().message(error));
    }
}

void handle_native_notification_event(const shell::Event& event) {
    handle_native_notification_event(event, [](std::string_view title, std::string_view body) {
        return notification::deliver_notification(title, body);
    });
}

}  // namespace quorel
