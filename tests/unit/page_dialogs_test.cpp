/*
 * Drives PageDialogs through scripted steps and compares each step's outcome with the expected
 * one. The scripts show the rules: at most one dialog is on screen and one waits, further requests
 * are dismissed, and from the second dialog on a page the dialog offers the stop box. Closing with
 * the box ticked dismisses everything, the waiting dialog included, until page_started begins a
 * new page. That new page starts without the box, and with nothing on screen or waiting.
 */
#include "shell/page_dialogs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorel::shell {
namespace {

// Steps: "ask" (a page asks for a dialog), "close" / "stop" (the dialog on screen is closed
// without / with the box ticked), "next" (the longest-waiting dialog's turn), "load" (a new page).
// Each step's outcome: the verdict of "ask" and "next", whether "close"/"stop" stopped the
// page's dialogs ("stops" / "-"), "-" for "load".
std::vector<std::string> run(const std::vector<std::string>& steps) {
    // A fresh PageDialogs for each script, so cases share no state.
    PageDialogs page;
    std::vector<std::string> outcomes;
    const auto verdict = [](PageDialogs::Verdict v) -> std::string {
        switch (v) {
            case PageDialogs::Verdict::show: return "show";
            case PageDialogs::Verdict::show_with_stop: return "show+box";
            case PageDialogs::Verdict::wait: return "wait";
            case PageDialogs::Verdict::dismiss: return "dismiss";
        }
        // Reached only for a value outside the four verdicts, which then shows up as a mismatch.
        return "?";
    };
    for (const auto& step : steps) {
        if (step == "ask") outcomes.push_back(verdict(page.ask()));
        else if (step == "next") outcomes.push_back(verdict(page.next()));
        else if (step == "close" || step == "stop") outcomes.push_back(page.closed(step == "stop") ? "stops" : "-");
        else if (step == "load") {
            // Starts a new page, so the counting, the waiting dialog and any stop begin again.
            page.page_started();
            outcomes.push_back("-");
        } else ADD_FAILURE() << "unknown step " << step;
    }
    return outcomes;
}

TEST(PageDialogsTest, OneOnScreenOneWaitingTheBoxFromTheSecondAndStoppedUntilTheNextPage) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::vector<std::string> outcomes;
    };
    const Case cases[] = {
        {"one after another: the box from the second on", {"ask", "close", "ask", "close", "ask"},
         {"show", "-", "show+box", "-", "show+box"}},
        {"a burst: one shows, one waits, the rest are dismissed", {"ask", "ask", "ask", "ask"},
         {"show", "wait", "dismiss", "dismiss"}},
        {"the waiting one shows with the box", {"ask", "ask", "close", "next", "ask", "ask"},
         {"show", "wait", "-", "show+box", "wait", "dismiss"}},
        {"nothing waits: next has nothing to show", {"ask", "close", "next"}, {"show", "-", "wait"}},
        {"next while one is on screen shows nothing", {"ask", "ask", "next"}, {"show", "wait", "wait"}},
        {"stopped: every further one is dismissed", {"ask", "close", "ask", "stop", "ask", "ask", "ask"},
         {"show", "-", "show+box", "stops", "dismiss", "dismiss", "dismiss"}},
        {"stopped with one waiting: it is dismissed", {"ask", "close", "ask", "ask", "stop", "next", "ask"},
         {"show", "-", "show+box", "wait", "stops", "dismiss", "dismiss"}},
        {"a new page may show dialogs again, without the box at first",
         {"ask", "close", "ask", "stop", "load", "ask", "close", "ask"},
         {"show", "-", "show+box", "stops", "-", "show", "-", "show+box"}},
        {"a new page forgets what was on screen and waiting", {"ask", "ask", "load", "ask", "ask", "ask"},
         {"show", "wait", "-", "show", "wait", "dismiss"}},
        {"a new page can be stopped again", {"ask", "close", "ask", "stop", "load", "ask", "close", "ask", "stop"},
         {"show", "-", "show+box", "stops", "-", "show", "-", "show+box", "stops"}},
    };
    // next returns wait while a dialog is still on screen or when nothing waits, so a waiting
    // dialog shows only after the one on screen is closed.
    for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.outcomes) << c.what;
}

}  // namespace
}  // namespace quorel::shell
