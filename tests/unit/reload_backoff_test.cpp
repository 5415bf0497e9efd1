#include "shell/reload_backoff.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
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
        const auto wait = backoff.after_death(now).value();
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
        now += backoff.after_death(now).value();
        backoff.reloaded(now);
        ++reloads;
        recent.push_back(now);
        while (now - recent.front() >= 60s) recent.pop_front();
        ASSERT_LE(recent.size(), 3u);
    }
    EXPECT_GE(reloads, 10);  // still one a minute, not given up
}

// Deaths ('d') and the reloads that the window runs ('r') at the given seconds: the window's
// log line for each death.
struct Step {
    double at;
    char what;
};

std::vector<std::string> lines_for(const std::vector<Step>& steps, ReloadLimits limits = {}) {
    ReloadBackoff backoff(limits);
    std::vector<std::string> lines;
    for (const auto& step : steps) {
        const auto now = Clock::time_point{} +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at));
        if (step.what == 'r') backoff.reloaded(now);
        else lines.push_back(web_process_ended_line("crashed", backoff.after_death(now)));
    }
    return lines;
}

const std::string at_once = "web process ended (crashed); loading the start page again";
const std::string in_60_s = at_once + " in 60 s";
const std::string waiting = "web process ended (crashed); a reload of the start page is already waiting";

TEST(ReloadBackoffTest, ADeathWhileAReloadWaitsIsNotCountedAndPromisesNoDelay) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a second death before the quick reload ran",
         {{0, 'd'}, {0, 'd'}, {0, 'r'}, {1, 'd'}, {1, 'r'}, {2, 'd'}, {2, 'r'}, {3, 'd'}},
         {at_once, waiting, at_once, at_once, in_60_s}},
        {"deaths while the backed-off reload waits",
         {{0, 'd'}, {0, 'r'}, {1, 'd'}, {1, 'r'}, {2, 'd'}, {2, 'r'}, {3, 'd'}, {10, 'd'}, {40, 'd'}, {63, 'r'},
          {64, 'd'}},
         {at_once, at_once, at_once, in_60_s, waiting, waiting, in_60_s}},
        // Reloaded at 63 and up until 123.5: a new run of three quick reloads.
        {"the count starts again once the page stays up",
         {{0, 'd'}, {0, 'r'}, {1, 'd'}, {1, 'r'}, {2, 'd'}, {2, 'r'}, {3, 'd'}, {63, 'r'}, {123.5, 'd'}, {123.5, 'r'},
          {124, 'd'}, {124, 'r'}, {125, 'd'}, {125, 'r'}, {126, 'd'}},
         {at_once, at_once, at_once, in_60_s, at_once, at_once, at_once, in_60_s}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_for(c.steps), c.lines) << c.what;
}

TEST(ReloadBackoffTest, LimitsGivenToTheBackoffReplaceTheBuiltInOnes) {
    const ReloadLimits short_limits{1, std::chrono::seconds(2)};
    EXPECT_EQ(lines_for({{0, 'd'}, {0, 'r'}, {1, 'd'}, {3, 'r'}, {4, 'd'}, {6, 'r'}, {8.5, 'd'}, {8.5, 'r'}, {9, 'd'}},
                        short_limits),
              (std::vector<std::string>{at_once, at_once + " in 2 s", at_once + " in 2 s", at_once,
                                        at_once + " in 2 s"}));
}

}  // namespace
}  // namespace quorel::shell
