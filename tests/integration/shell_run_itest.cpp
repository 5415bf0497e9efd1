// Start-up failures of the run function.
#include "context/embedded.hpp"
#include "app/run.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include <array>
#include <cstdio>
#include <string>

namespace quorel::test {
namespace {

TEST(ShellRunDeathTest, AContextThreadThatCannotStartIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No system gives a thread a stack of a pebibyte.
    EXPECT_DEATH(create_app_context(context::embedded_assets(), std::size_t{1} << 50),
                 "^unable to create thread with 8MiB stack: .+ \\(os error [0-9]+\\)\n");
}

TEST(ShellRun, TheContextIsBuiltOnItsOwnThread) {
    auto ctx = create_app_context(context::embedded_assets());
    EXPECT_EQ(ctx.settings.windows.size(), 1u);
}

TEST(ShellRun, AFailedBuildEndsWithTheStartFailureText) {
    // Without a display the shell cannot be built.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + app_path.string() + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    std::array<char, 4096> buffer{};
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), child)) output.append(buffer.data(), got);
    const int status = pclose(child);
    EXPECT_NE(output.find(std::string(start_failure_text) + ": cannot open the display\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("[Quorel ERP]"), std::string::npos) << "nothing of the setup hook runs";
    // An abort, seen directly or as the shell's 128 + signal.
    const bool aborted = (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
                         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT);
    EXPECT_TRUE(aborted) << "status " << status;
}

}  // namespace
}  // namespace quorel::test
