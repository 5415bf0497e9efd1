#pragma once
// Records what the code under test hands on from other threads: deliveries and answers.
#include "check.hpp"
#include "app/commands.hpp"
#include "shell/invocation.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorel::fuzz {

using namespace std::chrono_literals;

// A JSON value as text for a failure message, whatever bytes its strings hold.
inline std::string shown(const shell::Json& value) {
    return value.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
}

struct Delivery {
    std::string title;
    std::string body;
};

struct Answer {
    bool ok = false;
    shell::Json value;
};

// Its state is shared with the functions it hands out, so a late caller on another thread
// never outlives it.
class Recorder {
public:
    // A delivery function that records its texts and fails with `error` when it is given.
    DeliverFunction deliver(std::optional<std::string> error = std::nullopt) {
        return [state = state_, error = std::move(error)](std::string_view title,
                                                          std::string_view body) -> notification::DeliveryResult {
            {
                std::lock_guard guard(state->lock);
                state->deliveries.push_back({std::string(title), std::string(body)});
            }
            state->changed.notify_all();
            if (error) return std::unexpected(*error);
            return {};
        };
    }

    shell::Reply reply() {
        return shell::Reply([state = state_](bool ok, shell::Json value) {
            {
                std::lock_guard guard(state->lock);
                state->answers.push_back({ok, std::move(value)});
            }
            state->changed.notify_all();
        });
    }

    // Waits (a stuck call shows as the run's time-out) until `deliveries` and `answers` arrived.
    void wait_for(std::size_t deliveries, std::size_t answers) {
        std::unique_lock guard(state_->lock);
        const bool arrived = state_->changed.wait_for(guard, 10s, [&] {
            return state_->deliveries.size() >= deliveries && state_->answers.size() >= answers;
        });
        check(arrived, "every delivery and answer arrives");
    }

    std::vector<Delivery> deliveries() {
        std::lock_guard guard(state_->lock);
        return state_->deliveries;
    }
    std::vector<Answer> answers() {
        std::lock_guard guard(state_->lock);
        return state_->answers;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Delivery> deliveries;
        std::vector<Answer> answers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorel::fuzz
