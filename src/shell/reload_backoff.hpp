#pragma once
// When a window's page comes back after its web process ended: at once for the first few
// deaths in a row, then once per interval, so a page that always dies cannot keep the app busy.
#include "base/page_bounds.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::shell {

struct ReloadLimits {
    std::size_t quick_reloads = bounds::max_quick_reloads;
    std::chrono::steady_clock::duration interval = bounds::reload_interval;
};

class ReloadBackoff {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReloadBackoff(ReloadLimits limits = {}) : limits_(limits) {}

    // The wait before the page is loaded again after a death at `now`; none when a reload is
    // already waiting, which then comes as planned: such a death is not counted.
    std::optional<Clock::duration> after_death(Clock::time_point now) {
        if (waiting_) return std::nullopt;
        waiting_ = true;
        // A page that stayed up for a whole interval starts a new run of deaths.
        if (reloaded_before_ && now - last_reload_ >= limits_.interval) quick_reloads_ = 0;
        if (quick_reloads_ < limits_.quick_reloads) {
            ++quick_reloads_;
            return Clock::duration::zero();
        }
        return limits_.interval;
    }
    // The waiting reload has happened.
    void reloaded(Clock::time_point now) {
        waiting_ = false;
        reloaded_before_ = true;
        last_reload_ = now;
    }

private:
    ReloadLimits limits_;
    std::size_t quick_reloads_ = 0;
    // Not an optional: g++ 12 then warns of an uninitialised read it cannot rule out.
    bool reloaded_before_ = false;
    Clock::time_point last_reload_{};
    bool waiting_ = false;
};

// The log line for a death: why the process ended, and when the page comes back.
inline std::string web_process_ended_line(std::string_view reason, std::optional<ReloadBackoff::Clock::duration> wait) {
    std::string line = "web process ended (" + std::string(reason) + "); ";
    if (!wait) return line + "a reload of the start page is already waiting";
    line += "loading the start page again";
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*wait).count();
    if (seconds > 0) line += " in " + std::to_string(seconds) + " s";
    return line;
}

}  // namespace quorel::shell
