// The real quorel-erp binary started as a child process on a private display and session bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "quorel/build_settings.hpp"
#include "support/app_process.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/x11_window.hpp"

namespace quorel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto start_timeout = 60s;

std::string expected_bundle_line() {
    return std::string("[Quorel ERP] No .app bundle found (bundle id: com.quorel.erp). Run via `") +
           std::string(build_settings::run_command) + "` or open the built .app.";
}

std::string expected_terminal_notifier_line() {
    for (const char* path : {"/opt/homebrew/bin/terminal-notifier", "/usr/local/bin/terminal-notifier"}) {
        if (std::filesystem::exists(path)) return "[Quorel ERP] terminal-notifier: installed";
    }
    return "[Quorel ERP] tip: `brew install terminal-notifier` improves notification delivery on macOS";
}

TEST(AppStartup, FirstStderrLinesAreTheSetupHooksAndTheWindowShows) {
    ASSERT_EQ(app_path.string().find(".app/"), std::string::npos) << "the build must not lie in a bundle";
    StatusNotifierWatcher watcher;
    X11Display display;
    AppProcess app;

    auto lines = app.wait_for_lines(2, start_timeout);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], expected_bundle_line());
    EXPECT_EQ(lines[1], expected_terminal_notifier_line());

    EXPECT_TRUE(display.wait_for_window("Quorel ERP", true, start_timeout)) << "window main never showed";
    EXPECT_TRUE(app.running());

    // The process keeps its own name, by which pgrep and the desktop find it.
    std::ifstream comm("/proc/" + std::to_string(app.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "quorel-erp");
}

TEST(AppStartup, StartsWithoutATrayPanel) {
    // No StatusNotifierWatcher on the bus: the tray icon has nowhere to go, the app runs on.
    X11Display display;
    AppProcess app;

    auto window = display.wait_for_window("Quorel ERP", true, start_timeout);
    ASSERT_TRUE(window) << "window main never showed";
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(app.running());
    auto lines = app.stderr_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], expected_bundle_line());
    for (auto& line : lines) EXPECT_EQ(line.find("CRITICAL"), std::string::npos) << line;

    // Closing still only hides the window.
    display.request_close(*window);
    EXPECT_TRUE(display.wait_for_window("Quorel ERP", false, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quorel::test
