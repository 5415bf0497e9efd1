#pragma once
// Notification deliveries that a test holds until it releases them, and the wait for the shared
// byte budget to empty once every delivery has ended.
#include "app/commands.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorel::test {

// Deliveries held until released, counting how many run at once. Outlives every delivery it
// gave out: a test waits for them to end (wait_for_empty_budget) before it goes.
struct HeldDeliveries {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::size_t running = 0, peak = 0, started = 0;

    DeliverFunction function();
    void wait_started(std::size_t count);
    void release();
};

// The shared budget is empty again once every delivery of a case has ended (fails the test
// after 5 s otherwise).
void wait_for_empty_budget();

}  // namespace quorel::test
