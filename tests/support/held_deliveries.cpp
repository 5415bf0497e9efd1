/*
 * Each call of the handed-out delivery function blocks on one mutex and condition variable until
 * release. Meanwhile it counts how many calls started, how many are running and the most that ran
 * at once. wait_for_empty_budget polls the shared byte budget.
 */
#include "support/held_deliveries.hpp"

#include "app/delivery_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quorel::test {

DeliverFunction HeldDeliveries::function() {
    return [this](std::string_view, std::string_view) -> notification::DeliveryResult {
        std::unique_lock guard(lock);
        ++started;
        // With three calls blocked at once, peak becomes 3.
        peak = std::max(peak, ++running);
        // Wakes wait_started, which waits on the same condition variable.
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
        --running;
        return {};
    };
}

void HeldDeliveries::wait_started(std::size_t count) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return started >= count; });
}

void HeldDeliveries::release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
}

void wait_for_empty_budget() {
    // 1000 polls of 5 ms make the 5 s limit.
    for (int i = 0; i < 1000 && NotificationBytes::shared().held() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(NotificationBytes::shared().held(), 0u);
}

}  // namespace quorel::test
