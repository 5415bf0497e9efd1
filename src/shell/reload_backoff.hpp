#pragma once
// When a window's page comes back after its web process ended: at once for the first few
// deaths in a row, then once per interval, so a page that always dies cannot keep the app busy.
#include "base/page_bounds.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

namespace quorel::shell {

class ReloadBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // The wait before the page is loaded again after a death at `now`.
    Clock::duration after_death(Clock::time_point now) {
        // A page that stayed up for a whole interval starts a new run of deaths.
        if (last_reload_ && now - *last_reload_ >= bounds::reload_interval) quick_reloads_ = 0;
        if (quick_reloads_ < bounds::max_quick_reloads) {
            ++quick_reloads_;
            return Clock::duration::zero();
        }
        return bounds::reload_interval;
    }
    void reloaded(Clock::time_point now) { last_reload_ = now; }

private:
    std::size_t quick_reloads_ = 0;
    std::optional<Clock::time_point> last_reload_;
};

}  // namespace quorel::shell
