// Bundle walk, tool lookup on real files, and the texts the delivery paths build.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include "notification/child_process.hpp"
#include "notification/delivery_paths.hpp"
#include "notification/notification.hpp"
#include "notification/text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quorel::notification;

namespace {

TEST(FindAppBundle, WalksAtMostTwelveDirectoriesUpFromTheExecutable) {
    // d11 is the executable's folder, and counting up from it reaches a.app after eleven more
    // steps, making a.app the twelfth.
    const std::string deep = "/a.app/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/exe";     // a.app is the 12th directory
    const std::string deeper = "/a.app/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/exe";  // ... and here the 13th
    const struct {
        std::string executable;
        std::optional<fs::path> bundle;
    } cases[] = {
        {"/Applications/Clinic.app/Contents/MacOS/clinic", fs::path("/Applications/Clinic.app")},
        {"/usr/bin/quorel-erp", std::nullopt},
        {deep, fs::path("/a.app")},
        {deeper, std::nullopt},
        {"/x/Tool.APP/Contents/MacOS/tool", std::nullopt},
        {"/x/.app/tool", fs::path("/x/.app")},
        {"/x/\xff.app/tool", std::nullopt},
        {"/x/Clinic.app.bak/tool", std::nullopt},
        {"clinic", std::nullopt},
        {"Clinic.app/Contents/MacOS/clinic", fs::path("Clinic.app")},
        {"/Clinic.app/./Contents//MacOS/clinic", fs::path("/Clinic.app")},
    };
    // The cases show that ".APP" does not match, a folder named just ".app" does, the suffix must
    // end the name ("Clinic.app.bak" fails), relative paths are walked as given, and "." or
    // doubled separators do not hide the bundle.
    for (const auto& c : cases) EXPECT_EQ(find_app_bundle(fs::path(c.executable)), c.bundle) << c.executable;
}

TEST(FindAppBundle, RunningTestProgramIsOutsideAnyBundle) {
    // With no argument, the lookup starts from the running test binary, which is not inside a .app
    // folder.
    EXPECT_EQ(find_app_bundle(), std::nullopt);
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
    }
    // Creates the parent folders first, so paths in folders that do not exist yet can be touched.
    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    quorel::test::TempDir temp_dir{"quorel-lookup"};
    // Declared after temp_dir, so it is initialised from the folder that temp_dir has already
    // created.
    const fs::path dir = temp_dir.path();
};

using FindTerminalNotifier = TempDir;

TEST_F(FindTerminalNotifier, TakesTheFirstLocationWhereSomethingExists) {
    const fs::path first = dir / "opt/terminal-notifier";
    const fs::path second = dir / "usr/terminal-notifier";
    // Neither location exists yet, so nothing is found.
    EXPECT_EQ(find_terminal_notifier({first, second}), std::nullopt);

    touch(second);
    EXPECT_EQ(find_terminal_notifier({first, second}), second);

    // A broken link counts as absent; kind and permissions of the entry do not matter.
    fs::create_directories(first.parent_path());
    // The link points at a missing target. Existence follows the link, so first still counts as
    // absent and second is returned.
    fs::create_symlink(dir / "nowhere", first);
    EXPECT_EQ(find_terminal_notifier({first, second}), second);

    fs::remove(first);
    fs::create_directory(first);
    // A directory counts as present, so first now wins because it comes first in the list.
    EXPECT_EQ(find_terminal_notifier({first, second}), first);
}

TEST(FixedLocations, AreTheDocumentedPaths) {
    // The order matters: the Homebrew path is tried before /usr/local.
    EXPECT_EQ(terminal_notifier_locations(),
              (std::vector<fs::path>{"/opt/homebrew/bin/terminal-notifier", "/usr/local/bin/terminal-notifier"}));
    EXPECT_EQ(osascript_location, "/usr/bin/osascript");
}

TEST(StatusText, RendersExitCodesAndSignals) {
    const struct {
        int status;
        std::string text;
    } cases[] = {
        {W_EXITCODE(0, 0), "exit status: 0"},
        {W_EXITCODE(1, 0), "exit status: 1"},
        {W_EXITCODE(255, 0), "exit status: 255"},
        {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
        {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
        {W_EXITCODE(0, SIGHUP), "signal: 1 (SIGHUP)"},
        {W_EXITCODE(0, SIGSYS), "signal: 31 (SIGSYS)"},
        {W_EXITCODE(0, 34), "signal: 34"},
    };
    // W_EXITCODE builds a raw wait status. WCOREFLAG adds "(core dumped)", and signal 34 has no
    // name here, so only its number is shown.
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(SystemErrorText, IsDescriptionAndNumber) {
    // The system description comes first, then the errno value in parentheses.
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(system_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
}

TEST(AppleScriptQuote, EscapesQuoteAndBackslashAndFoldsLineBreaks) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext", "\"line next\""},
        {"cr\r\nlf", "\"cr lf\""},
        {"tab\there", "\"tab\there\""},
        {"\x01\x7f \xED\x95\x9C", "\"\x01\x7f \xED\x95\x9C\""},
    };
    // Only double quote, backslash and line breaks are changed. CR followed by LF folds into a
    // single space, while a tab and other bytes pass through.
    for (const auto& c : cases) EXPECT_EQ(applescript_quote(c.text), c.quoted);
}

}  // namespace
