#include "app/notification_event.hpp"

#include "base/log.hpp"
#include "base/page_bounds.hpp"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <string>
#include <system_error>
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

void log_lost(int error) {
    log::line("native-notification event failed: delivery thread: " + std::generic_category().message(error));
}

// A page can emit events far faster than notifications are shown, so deliveries run on at most
// a bounded number of threads at once; the others wait their turn in arrival order, up to a
// bound past which an event is logged as failed. A thread ends when nothing is waiting.
class EventDeliveries {
public:
    void post(EventDelivery delivery) {
        bool refused = false;
        {
            std::lock_guard guard(lock_);
            const bool threads_full = running_ == bounds::max_concurrent_event_deliveries;
            refused = threads_full && waiting_for_thread() >= bounds::max_waiting_event_deliveries;
            if (!refused) {
                waiting_.push_back(std::move(delivery));
                if (threads_full) return;
                ++running_;
            }
        }
        if (refused) {
            log::line("native-notification event failed: too many notifications waiting (at most " +
                      std::to_string(bounds::max_waiting_event_deliveries) + ")");
            return;
        }
        if (const int error = start_thread(); error != 0) {
            // With no thread left to take them, what waits cannot be delivered: say so for each.
            std::deque<EventDelivery> lost;
            {
                std::lock_guard guard(lock_);
                if (--running_ == 0) lost.swap(waiting_);
            }
            for (std::size_t i = 0; i < lost.size(); ++i) log_lost(error);
        }
    }

private:
    // Queued deliveries that no running thread is about to take (lock held): a thread outside a
    // delivery takes the next one.
    std::size_t waiting_for_thread() const {
        const std::size_t free_threads = running_ - delivering_;
        return waiting_.size() > free_threads ? waiting_.size() - free_threads : 0;
    }

    static void* run(void* self) {
        static_cast<EventDeliveries*>(self)->drain();
        return nullptr;
    }

    void drain() {
        for (bool delivered = false;; delivered = true) {
            EventDelivery delivery;
            {
                std::lock_guard guard(lock_);
                if (delivered) --delivering_;
                if (waiting_.empty()) {
                    --running_;
                    return;
                }
                delivery = std::move(waiting_.front());
                waiting_.pop_front();
                ++delivering_;
            }
            deliver_event_notification(std::move(delivery.title), std::move(delivery.body), delivery.deliver);
        }
    }

    // Starts one detached thread; returns the system's error number when refused.
    int start_thread() {
        pthread_attr_t attributes;
        if (const int error = pthread_attr_init(&attributes); error != 0) return error;
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, delivery_stack_size);
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, run, this);
        pthread_attr_destroy(&attributes);
        return error;
    }

    std::mutex lock_;
    std::deque<EventDelivery> waiting_;
    std::size_t running_ = 0;     // threads started
    std::size_t delivering_ = 0;  // of them, inside a delivery
};

EventDeliveries& event_deliveries() {
    // Never destroyed: its threads may still run while the process exits.
    static auto* deliveries = new EventDeliveries;
    return *deliveries;
}

std::string string_member_or(const shell::Json& value, const char* name, const char* fallback) {
    if (value.is_object()) {
        if (const auto found = value.find(name); found != value.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return fallback;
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
    const auto parsed = shell::parse_page_json(event.payload);
    if (!parsed) {
        log::line("native-notification: invalid payload " + log::quoted(event.payload));
        return;
    }
    const shell::Json& payload = *parsed;
    event_deliveries().post(EventDelivery{
        string_member_or(payload, "title", "Quorel ERP"),
        string_member_or(payload, "body", " "),
        std::move(deliver),
    });
}

void handle_native_notification_event(const shell::Event& event) {
    handle_native_notification_event(event, [](std::string_view title, std::string_view body) {
        return notification::deliver_notification(title, body);
    });
}

}  // namespace quorel
