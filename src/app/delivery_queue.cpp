#include "app/delivery_queue.hpp"

#include "base/page_bounds.hpp"

#include <malloc.h>

#include <utility>

namespace quorel {

namespace {
// A drained queue gives memory back only after this much went through it: not after every
// small notification.
constexpr std::size_t trim_after_bytes = 8 * 1024 * 1024;
}  // namespace

bool NotificationBytes::reserve(std::size_t bytes) {
    std::lock_guard guard(lock_);
    if (bytes > limit_ - held_) return false;
    held_ += bytes;
    return true;
}

void NotificationBytes::release(std::size_t bytes) {
    bool trim = false;
    {
        std::lock_guard guard(lock_);
        held_ -= bytes;
        freed_since_trim_ += bytes;
        if (held_ == 0 && freed_since_trim_ >= trim_after_bytes) {
            freed_since_trim_ = 0;
            trim = true;
        }
    }
    // The allocator keeps what the deliveries' threads freed in their arenas.
    if (trim) malloc_trim(0);
}

std::size_t NotificationBytes::held() const {
    std::lock_guard guard(lock_);
    return held_;
}

NotificationBytes& NotificationBytes::shared() {
    // Never destroyed: delivery threads may still release into it while the process exits.
    static auto* bytes = new NotificationBytes(bounds::max_notification_bytes);
    return *bytes;
}

std::string notification_bytes_text(std::size_t limit) {
    return "the notifications waiting hold more than " + std::to_string(limit) + " bytes";
}

std::size_t DeliveryQueue::waiting_for_thread() const {
    // A thread outside a delivery takes the next one.
    const std::size_t free_threads = running_ - delivering_;
    return waiting_.size() > free_threads ? waiting_.size() - free_threads : 0;
}

std::optional<DeliveryQueue::Refusal> DeliveryQueue::post(QueuedDelivery delivery) {
    std::function<void(std::move_only_function<void()>, std::move_only_function<void(std::string)>)> start;
    {
        std::lock_guard guard(lock_);
        const bool threads_full = running_ == max_running_;
        if (threads_full && waiting_for_thread() >= max_waiting_) return Refusal::too_many_waiting;
        if (!bytes_.reserve(delivery.bytes)) return Refusal::too_many_bytes;
        if (!threads_full) {
            ++running_;
            start = delivery.start_thread;
        }
        waiting_.push_back(std::move(delivery));
    }
    if (start) start([this] { drain(); }, [this](std::string reason) { thread_refused(reason); });
    return std::nullopt;
}

void DeliveryQueue::drain() {
    for (bool delivered = false;; delivered = true) {
        QueuedDelivery delivery;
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
        delivery.run();
        const std::size_t bytes = delivery.bytes;
        delivery = {};  // its texts go before their bytes are given back
        bytes_.release(bytes);
    }
}

void DeliveryQueue::thread_refused(const std::string& reason) {
    // With no thread left to take them, what waits cannot be delivered: each one is told.
    std::deque<QueuedDelivery> lost;
    {
        std::lock_guard guard(lock_);
        if (--running_ == 0) lost.swap(waiting_);
    }
    for (QueuedDelivery& delivery : lost) {
        delivery.lose(reason);
        const std::size_t bytes = delivery.bytes;
        delivery = {};
        bytes_.release(bytes);
    }
}

}  // namespace quorel
