#pragma once
// Notifications on their way to the delivery chain: at most so many run at once, at most so many
// wait for a thread, and all of them together, commands and events, hold at most
// bounds::max_notification_bytes of title and body.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quorel {

// The title and body bytes of every notification that runs or waits.
class NotificationBytes {
public:
    explicit NotificationBytes(std::size_t limit) : limit_(limit) {}

    // False when taking `bytes` would pass the limit; reaching it exactly is allowed.
    bool reserve(std::size_t bytes);
    // Once everything has drained after a large amount, what the allocator kept goes back to the
    // system, on this thread.
    void release(std::size_t bytes);

    std::size_t held() const;

    // The one budget of the app's commands and events.
    static NotificationBytes& shared();

private:
    const std::size_t limit_;
    mutable std::mutex lock_;
    std::size_t held_ = 0;
    std::size_t freed_since_trim_ = 0;
};

// The reason given when the budget is spent.
std::string notification_bytes_text(std::size_t limit);

struct QueuedDelivery {
    std::size_t bytes = 0;  // title and body
    // Runs on a delivery thread.
    std::move_only_function<void()> run;
    // Told why it will never run: no delivery thread could be had.
    std::move_only_function<void(const std::string& reason)> lose;
    // Starts one more delivery thread that runs `drain`, or calls `refused` with the reason (at once
    // or later) when the thread will never run it.
    std::function<void(std::move_only_function<void()> drain, std::move_only_function<void(std::string)> refused)>
        start_thread;
};

// A page can ask for notifications far faster than they are shown: deliveries run on at most
// `max_running` threads, later ones wait their turn in arrival order, and a thread goes when
// nothing waits. Never destroyed while a thread of it runs.
class DeliveryQueue {
public:
    enum class Refusal { too_many_waiting, too_many_bytes };

    DeliveryQueue(std::size_t max_running, std::size_t max_waiting, NotificationBytes& bytes)
        : max_running_(max_running), max_waiting_(max_waiting), bytes_(bytes) {}
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // Takes the delivery, or says why not (the delivery is then dropped unrun).
    std::optional<Refusal> post(QueuedDelivery delivery);

private:
    // Queued deliveries that no running thread is about to take (lock held).
    std::size_t waiting_for_thread() const;
    void drain();
    void thread_refused(const std::string& reason);

    const std::size_t max_running_;
    const std::size_t max_waiting_;
    NotificationBytes& bytes_;
    std::mutex lock_;
    std::deque<QueuedDelivery> waiting_;
    std::size_t running_ = 0;     // threads started
    std::size_t delivering_ = 0;  // of them, inside a delivery
};

}  // namespace quorel
