// The setup hook on the real shell: close-to-hide, the tray actions, its failures.
#include "app/setup.hpp"
#include "support/shell_harness.hpp"
#include "support/status_notifier_watcher.hpp"
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorel::test {
namespace {

HarnessOptions with_setup_hook() {
    HarnessOptions options;
    options.setup_hook = setup_desktop_shell;
    return options;
}

bool visible(ShellHarness& harness) { return gtk_widget_get_visible(GTK_WIDGET(harness.window())); }

TEST(ShellSetup, CloseRequestHidesTheMainWindowAndOpenShowBringsItBack) {
    ShellHarness harness(with_setup_hook());
    ASSERT_EQ(harness.launch_error(), "");
    ASSERT_TRUE(harness.wait_for_load());
    ASSERT_TRUE(harness.run_until([&] { return visible(harness); }));

    gtk_window_close(harness.window());
    ASSERT_TRUE(harness.run_until([&] { return !visible(harness); }));
    harness.run_for(300ms);
    ASSERT_NE(harness.window(), nullptr);
    // The page lives on, hidden.
    EXPECT_TRUE(harness.run_until([&] { return harness.evaluate("document.visibilityState").value_or("") == "\"hidden\""; }));
    EXPECT_EQ(harness.evaluate("1 + 1").value_or(""), "2");

    // Only the exact ids act.
    for (const char* id : {"Tray_open", "tray_open ", "other_menu_item", ""})
        handle_tray_menu_event(harness.app(), shell::MenuEvent{id});
    harness.run_for(300ms);
    EXPECT_FALSE(visible(harness));

    handle_tray_menu_event(harness.app(), shell::MenuEvent{"tray_open"});
    EXPECT_TRUE(harness.run_until([&] { return visible(harness); }));
    EXPECT_TRUE(harness.run_until([&] { return harness.evaluate("document.visibilityState").value_or("") == "\"visible\""; }));
}

TEST(ShellSetup, WithoutAWindowIconTheHookFailsWithTheIconError) {
    HarnessOptions options = with_setup_hook();
    options.adjust_context = [](context::AppContext& ctx) { ctx.default_window_icon.reset(); };
    ShellHarness harness(options);
    EXPECT_EQ(harness.launch_error(),
              "error encountered during setup hook: default window icon missing \u2014 run "
              "`scripts/make-icons <path-to.png>` from repo root");
    EXPECT_NE(harness.window(), nullptr) << "the window is made before the hook runs";
}

// The tray waits for the session bus without blocking the main loop; an app destroyed before
// the bus answers leaves no tray item behind, and the late answer touches nothing of it.
TEST(ShellTray, AppDestroyedBeforeTheBusAnswersShowsNoTrayItem) {
    StatusNotifierWatcher watcher;
    {
        HarnessOptions options;
        // The shell alone, with no page of its own asking for it afterwards: only the tray is
        // left waiting when the app goes.
        options.adjust_context = [](context::AppContext& ctx) { ctx.settings.windows.at(0).url = "about:blank"; };
        ShellHarness harness(options);
        ASSERT_EQ(harness.launch_error(), "");
        auto built = build_tray_icon(harness.app(), build_tray_menu());
        ASSERT_TRUE(built) << built.error();
    }
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(watcher.items().empty());
}

TEST(ShellSetupDeathTest, WithoutTheMainWindowTheHookIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HarnessOptions options = with_setup_hook();
            options.adjust_context = [](context::AppContext& ctx) { ctx.settings.windows.at(0).label = "other"; };
            ShellHarness harness(options);
        },
        "main webview window must exist");
}

TEST(ShellSetupDeathTest, QuitEndsTheProcessWithExitCodeZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ShellHarness harness(with_setup_hook());
            harness.wait_for_load();
            gtk_window_close(harness.window());  // also while hidden
            handle_tray_menu_event(harness.app(), shell::MenuEvent{"tray_quit"});
            harness.run_for(10s);
            std::exit(3);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorel::test
