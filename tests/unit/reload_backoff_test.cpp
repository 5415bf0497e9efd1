#include "shell/reload_backoff.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace quorel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadBackoff::Clock;

// Deaths at the given seconds after start; each reload happens when its wait is over.
// Returns the waits in seconds.
std::vector<double> waits_for(const std::vector<double>& deaths) {
    ReloadBackoff backoff;
    const Clock::time_point start{};
    std::vector<double> waits;
    for (double at : deaths) {
        const auto now = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
        const auto wait = backoff.after_death(now);
        waits.push_back(std::chrono::duration<double>(wait).count());
        backoff.reloaded(now + wait);
    }
    return waits;
}

TEST(ReloadBackoffTest, QuickReloadsThenOneAMinuteUntilThePageStaysUp) {
    struct Case {
        const char* what;
        std::vector<double> deaths;
        std::vector<double> waits;
    };
    const Case cases[] = {
        {"a single death", {3600}, {0}},
        {"three in a row", {0, 1, 2}, {0, 0, 0}},
        {"the fourth waits", {0, 1, 2, 3}, {0, 0, 0, 60}},
        // Reloaded at 63, dead again at once: still backing off.
        {"dying right after a slow reload", {0, 1, 2, 3, 63.5, 124}, {0, 0, 0, 60, 60, 60}},
        // Up from 2 s to 70 s: a new run.
        {"a page that stayed up a minute", {0, 1, 2, 70, 71, 72, 73}, {0, 0, 0, 0, 0, 0, 60}},
        {"up just under a minute", {0, 1, 2, 61.9}, {0, 0, 0, 60}},
    };
    for (const auto& c : cases) EXPECT_EQ(waits_for(c.deaths), c.waits) << c.what;
}

// A page that dies 100 ms after every load for ten minutes: never more than three reloads in
// any minute, and the app is idle in between.
TEST(ReloadBackoffTest, APageThatAlwaysDiesIsReloadedAtMostThreeTimesInAnyMinute) {
    ReloadBackoff backoff;
    Clock::time_point now{};
    std::deque<Clock::time_point> recent;
    int reloads = 0;
    while (now < Clock::time_point{} + 10min) {
        now += 100ms;
        now += backoff.after_death(now);
        backoff.reloaded(now);
        ++reloads;
        recent.push_back(now);
        while (now - recent.front() >= 60s) recent.pop_front();
        ASSERT_LE(recent.size(), 3u);
    }
    EXPECT_GE(reloads, 10);  // still one a minute, not given up
}

}  // namespace
}  // namespace quorel::shell
