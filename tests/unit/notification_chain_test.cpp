// The delivery chain against fake facilities and fake outside programs run as real child processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "notification/delivery_paths.hpp"
#include "notification/notification.hpp"
#include "quorel/build_settings.hpp"
#include "support/delivery_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quorel::notification;
using quorel::test::lines_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Records what it was asked; each step answers the result set for it.
class FakeFacilities : public NotificationFacilities {
public:
    // Each answer starts as a default DeliveryResult, which these tests treat as success; a test
    // makes one step fail by setting its answer to std::unexpected with a reason text before
    // delivering.
    DeliveryResult bind_result, send_result, desktop_bind_result, show_result;
    // One entry per call, in call order: bound holds the ids given to the sender binding and
    // desktop_bound those given to the desktop binding, so a test can count how often each binding
    // was tried.
    std::vector<std::string> bound, desktop_bound;
    // Each inner vector holds the arguments of one call, copied to owned strings because the views
    // passed in need not outlive the call.
    std::vector<std::vector<std::string>> sent, shown;

    DeliveryResult bind_sender_application(const std::string& bundle_id) override {
        // The lock is needed because ConcurrentDeliveriesBindOnceAndWriteWholeLines calls these
        // methods from 50 threads at once; tests read the public vectors only after every delivery
        // has returned.
        std::lock_guard guard(lock_);
        bound.push_back(bundle_id);
        return bind_result;
    }
    DeliveryResult send_to_notification_center(std::string_view title, std::string_view message) override {
        std::lock_guard guard(lock_);
        sent.push_back({std::string(title), std::string(message)});
        return send_result;
    }
    DeliveryResult bind_desktop_application(const std::string& bundle_id) override {
        std::lock_guard guard(lock_);
        desktop_bound.push_back(bundle_id);
        return desktop_bind_result;
    }
    // The tests expect app_name to be "Quorel ERP" here, next to the trimmed summary and body.
    DeliveryResult show_desktop_notification(std::string_view summary, std::string_view body,
                                             std::string_view app_name) override {
        std::lock_guard guard(lock_);
        shown.push_back({std::string(summary), std::string(body), std::string(app_name)});
        return show_result;
    }

private:
    std::mutex lock_;
};

// The error expected when every path has failed; it ends with build_settings::run_command, so the
// expected text follows the build's own command.
std::string advice_text() {
    return "no notification path worked. 1) Do Not Disturb OFF  2) System Settings \u2192 Notifications \u2192 "
           "**Quorel ERP** \u2192 Allow  3) brew install terminal-notifier  4) restart `" +
           std::string(quorel::build_settings::run_command) + "`";
}

// Points the delivery environment at paths inside a fresh temporary directory, so no outside
// program exists until a test writes one, and routes the facility calls to the fake.
class DeliveryChain : public ::testing::Test {
protected:
    void SetUp() override {
        // Order matters: the first candidate that is really there is used, and the second is tried
        // only when the first is absent.
        env.terminal_notifier_candidates = {dir / "opt/terminal-notifier", dir / "usr/terminal-notifier"};
        // Tests that do not write this script see the osascript step fail with "No such file or
        // directory (os error 2)".
        env.osascript = dir / "bin/osascript";
        // env keeps pointers to fixture members, so the fixture must outlive every delivery made
        // with env.
        env.facilities = &facilities;
        env.center_app = &center_app;
    }

    // A shell script at `path` that records its arguments (NUL-separated) in "<path>.args", then runs `body`.
    void write_program(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.args\"\n" << body << "\n";
        // The default owner_all makes the script runnable; passing only read and write makes
        // starting it fail with Permission denied.
        fs::permissions(path, perms);
    }
    std::optional<std::vector<std::string>> arguments_of(const fs::path& path) {
        std::ifstream in(path.string() + ".args");
        // No .args file means the script never ran, which NulInTheTitleStartsNoProgram checks for.
        if (!in) return std::nullopt;
        std::vector<std::string> arguments;
        // Splitting on NUL: "a\0b\0" reads as {"a", "b"}, with no empty last element because every
        // argument ends with its own NUL.
        for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
        return arguments;
    }

    using Outcome = quorel::test::DeliveryOutcome;
    Outcome deliver(std::string_view title, std::string_view body) {
        // The outcome carries both the delivery result and the log lines the delivery wrote.
        return quorel::test::deliver_capturing_log(title, body, env);
    }

    // Members are set up in declaration order, so temp_dir must come before dir, which reads its
    // path.
    quorel::test::TempDir temp_dir{"quorel-chain"};
    const fs::path dir = temp_dir.path();
    FakeFacilities facilities;
    NotificationCenterApp center_app;
    DeliveryEnvironment env;
};

// A white-space-only title becomes "Quorel ERP" and an empty body becomes a single space; white
// space inside the text and U+200B are kept, and so are bytes that are not UTF-8.
TEST_F(DeliveryChain, TrimsUnicodeWhiteSpaceAndAppliesDefaults) {
    const struct {
        std::string title, body, want_title, want_body;
    } cases[] = {
        {"  ", "", "Quorel ERP", " "},
        {"Hi\n", "a\nb\n", "Hi", "a\nb"},
        {"\u3000\u00A0 Title \u2029\u0085", "\t\v\f\r body \u205F\u202F\u1680\u2000\u200A", "Title", "body"},
        {"\u200Bkept", " \u2028 ", "\u200Bkept", " "},  // U+200B is no white space
        {"in  side", "x \n y", "in  side", "x \n y"},
        {"\xff ", " \x85", "\xff", "\x85"},  // bytes that are not UTF-8 are kept as they are
    };
    for (const auto& c : cases) {
        // The fixture lives across the loop, so earlier sends must be cleared before each check.
        facilities.sent.clear();
        // No terminal-notifier is written here, so each text reaches the notification-center fake.
        ASSERT_TRUE(deliver(c.title, c.body).result);
        EXPECT_THAT(facilities.sent, ElementsAre(ElementsAre(c.want_title, c.want_body))) << c.title;
    }
}

TEST_F(DeliveryChain, WithoutTerminalNotifierStartsAtTheNotificationCenter) {
    const Outcome outcome = deliver("Title", "Body");
    ASSERT_TRUE(outcome.result);
    // The bundle id line comes before the first send.
    EXPECT_THAT(outcome.lines, ElementsAre("[Quorel ERP] macOS bundle id: com.quorel.erp",
                                           "[Quorel ERP] notification shown via notification-center"));
    EXPECT_THAT(facilities.sent, ElementsAre(ElementsAre("Title", "Body")));

    // The binding and its line happen once; the next delivery only sends.
    EXPECT_THAT(deliver("Again", "x").lines, ElementsAre("[Quorel ERP] notification shown via notification-center"));
    EXPECT_THAT(facilities.bound, ElementsAre("com.quorel.erp"));
}

TEST_F(DeliveryChain, TerminalNotifierGetsItsEightArguments) {
    const fs::path first = env.terminal_notifier_candidates[0];
    const fs::path second = env.terminal_notifier_candidates[1];
    // The tool's stderr line shows up among the captured log lines because the child writes to the
    // same stderr.
    write_program(second, "echo from-the-tool >&2; exit 0");  // its streams are ours
    fs::create_directories(first.parent_path());
    // A symlink to a path that does not exist counts as absent, so the second candidate runs.
    fs::create_symlink(dir / "missing", first);  // a broken link counts as absent

    // The title is trimmed to "Title", while the two-line body reaches the tool as one argument.
    const Outcome outcome = deliver(" Title ", "line 1\nline 2");
    ASSERT_TRUE(outcome.result);
    EXPECT_THAT(outcome.lines, ElementsAre("from-the-tool", "[Quorel ERP] notification shown via terminal-notifier"));
    EXPECT_THAT(arguments_of(second), ::testing::Optional(ElementsAre("-title", "Title", "-message", "line 1\nline 2",
                                                                      "-sound", "default", "-sender", "com.quorel.erp")));
    // A working terminal-notifier ends the chain before the notification center.
    EXPECT_TRUE(facilities.sent.empty());

    // The first location wins once something real is there; an app bundle is the sender.
    fs::remove(first);
    write_program(first, "exit 0");
    // With the executable inside Clinic.app, the sender becomes the bundle's path, not the bundle
    // id.
    env.executable = dir / "Clinic.app/Contents/MacOS/clinic";
    ASSERT_TRUE(deliver("T", "B").result);
    EXPECT_THAT(arguments_of(first), ::testing::Optional(ElementsAre("-title", "T", "-message", "B", "-sound",
                                                                     "default", "-sender", (dir / "Clinic.app").string())));
}

// Each case rewrites the second candidate; the first case logs three lines (failure, bundle id,
// shown) and later ones two, since the binding line comes only once, hence checking just the first
// and last line.
TEST_F(DeliveryChain, TerminalNotifierFailuresAreLoggedThenTheNextPathRuns) {
    const struct {
        std::string script;
        fs::perms perms;
        std::string line;
    } cases[] = {
        {"exit 1", fs::perms::owner_all,
         "[Quorel ERP] terminal-notifier failed: terminal-notifier failed (status exit status: 1)"},
        {"kill -9 $$", fs::perms::owner_all,
         "[Quorel ERP] terminal-notifier failed: terminal-notifier failed (status signal: 9 (SIGKILL))"},
        {"exit 0", fs::perms::owner_read | fs::perms::owner_write,
         "[Quorel ERP] terminal-notifier failed: terminal-notifier: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        write_program(env.terminal_notifier_candidates[1], c.script, c.perms);
        const Outcome outcome = deliver("T", "B");
        ASSERT_TRUE(outcome.result);
        ASSERT_GE(outcome.lines.size(), 2u);
        EXPECT_EQ(outcome.lines.front(), c.line);
        EXPECT_EQ(outcome.lines.back(), "[Quorel ERP] notification shown via notification-center");
    }
}

TEST_F(DeliveryChain, TerminalNotifierGoneAtItsOwnLookupIsNotInstalled) {
    // Passing no looked-up path gives the not-installed error without starting anything.
    const DeliveryResult result = notify_via_terminal_notifier("T", "B", std::nullopt, env);
    EXPECT_EQ(result, std::unexpected(std::string("terminal-notifier not installed")));
}

// Both programs exist, yet neither is started because the title holds a NUL; the notification
// center is made to fail, so the chain reaches desktop-notifier, which succeeds by default.
TEST_F(DeliveryChain, NulInTheTitleStartsNoProgram) {
    write_program(env.terminal_notifier_candidates[0], "exit 0");
    write_program(env.osascript, "exit 0");
    facilities.send_result = std::unexpected("Could not deliver notification");

    // The explicit length 6 keeps the NUL, which a C string would end at.
    const Outcome outcome = deliver(std::string_view("Ti\0tle", 6), "Body");
    ASSERT_TRUE(outcome.result);
    EXPECT_THAT(outcome.lines,
                ElementsAre("[Quorel ERP] terminal-notifier failed: terminal-notifier: nul byte found in provided data",
                            "[Quorel ERP] macOS bundle id: com.quorel.erp",
                            "[Quorel ERP] notification-center failed: notification-center send: Could not deliver notification",
                            "[Quorel ERP] osascript failed: osascript spawn: nul byte found in provided data",
                            "[Quorel ERP] notification shown via desktop-notifier"));
    EXPECT_EQ(arguments_of(env.terminal_notifier_candidates[0]), std::nullopt);
    EXPECT_EQ(arguments_of(env.osascript), std::nullopt);
}

TEST_F(DeliveryChain, OsascriptGetsTheQuotedScript) {
    write_program(env.osascript, "exit 0");
    facilities.send_result = std::unexpected("Could not deliver notification");

    // Worked example from the expected script: quotes and backslashes get a backslash, the newline
    // becomes a space, the carriage return is dropped and the tab is kept, so "c\\d\ne\r\tf" turns
    // into "c\\\\d e\tf".
    const Outcome outcome = deliver("Say \"hi\"", "a \"b\" c\\d\ne\r\tf");
    ASSERT_TRUE(outcome.result);
    EXPECT_THAT(arguments_of(env.osascript),
                ::testing::Optional(ElementsAre(
                    "-e", "display notification \"a \\\"b\\\" c\\\\d e\tf\" with title \"Say \\\"hi\\\"\" sound name \"default\"")));
    EXPECT_THAT(outcome.lines,
                ElementsAre("[Quorel ERP] macOS bundle id: com.quorel.erp",
                            "[Quorel ERP] notification-center failed: notification-center send: Could not deliver notification",
                            "[Quorel ERP] notification shown via osascript",
                            "[Quorel ERP] osascript OK \u2014 also enable **Script Editor** under Notifications if no banner"));
}

// Non-blank, valid UTF-8 stderr becomes the error, even when the script was killed; blank or
// invalid stderr falls back to the status, and exit 0 succeeds despite stderr output.
TEST_F(DeliveryChain, OsascriptOutcomes) {
    const struct {
        std::string script;
        DeliveryResult result;
    } cases[] = {
        {"echo 'execution error: not allowed (-1743)' >&2; exit 1",
         std::unexpected("osascript: execution error: not allowed (-1743)")},
        {"exit 1", std::unexpected("osascript failed (status exit status: 1)")},
        {"printf ' \\n\\t' >&2; exit 2", std::unexpected("osascript failed (status exit status: 2)")},
        {"printf 'bad \\377' >&2; exit 1", std::unexpected("osascript failed (status exit status: 1)")},
        {"echo doomed >&2; kill -9 $$", std::unexpected("osascript: doomed")},
        {"kill -9 $$", std::unexpected("osascript failed (status signal: 9 (SIGKILL))")},
        {"echo 'just a warning' >&2; exit 0", DeliveryResult{}},
        {"read line; exit $?", std::unexpected("osascript failed (status exit status: 1)")},  // stdin is empty
        // Far more output than a pipe holds, before stderr closes: must not stall.
        {"head -c 4194304 /dev/zero; echo late >&2; exit 1", std::unexpected("osascript: late")},
    };
    for (const auto& c : cases) {
        write_program(env.osascript, c.script);
        EXPECT_EQ(notify_via_osascript("T", "B", env.osascript), c.result) << c.script;
    }
    // With the script removed, the start itself fails with ENOENT.
    fs::remove(env.osascript);
    EXPECT_EQ(notify_via_osascript("T", "B", env.osascript),
              std::unexpected(std::string("osascript spawn: No such file or directory (os error 2)")));
}

// Every path fails in turn: terminal-notifier exits 1, the send fails, osascript is missing and
// the desktop fake refuses.
TEST_F(DeliveryChain, NoPathWorkingLogsEachFailureInOrderAndReturnsTheAdvice) {
    write_program(env.terminal_notifier_candidates[0], "exit 1");
    facilities.send_result = std::unexpected("Could not deliver notification");
    facilities.show_result = std::unexpected("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no server");

    const Outcome outcome = deliver("T", "B");
    EXPECT_EQ(outcome.result, std::unexpected(advice_text()));
    EXPECT_THAT(outcome.lines,
                ElementsAre("[Quorel ERP] terminal-notifier failed: terminal-notifier failed (status exit status: 1)",
                            "[Quorel ERP] macOS bundle id: com.quorel.erp",
                            "[Quorel ERP] notification-center failed: notification-center send: Could not deliver notification",
                            "[Quorel ERP] osascript failed: osascript spawn: No such file or directory (os error 2)",
                            "[Quorel ERP] desktop-notifier failed: desktop-notifier: GDBus.Error:org.freedesktop.DBus.Error."
                            "ServiceUnknown: no server"));
    // The desktop notifier was still asked once, with "Quorel ERP" as the app name.
    EXPECT_THAT(facilities.shown, ElementsAre(ElementsAre("T", "B", "Quorel ERP")));
}

// The failed sender binding is tried once and then reported again from memory on the next
// delivery, without a second bind or any send.
TEST_F(DeliveryChain, FailedBindingIsRememberedAndNothingIsSent) {
    facilities.bind_result = std::unexpected("no desktop entry");
    facilities.desktop_bind_result = std::unexpected("Application 'com.quorel.erp' can only be set once.");
    const std::string failure =
        "[Quorel ERP] notification-center failed: bind_sender_application(com.quorel.erp): no desktop entry";

    const Outcome first = deliver("T", "B");
    ASSERT_TRUE(first.result);
    EXPECT_THAT(first.lines, ElementsAre("[Quorel ERP] macOS bundle id: com.quorel.erp", failure,
                                         "[Quorel ERP] osascript failed: osascript spawn: No such file or directory (os error 2)",
                                         "[Quorel ERP] notification shown via desktop-notifier"));
    const Outcome second = deliver("T", "B");
    ASSERT_TRUE(second.result);
    // The second delivery starts with the stored failure and writes no bundle id line.
    EXPECT_EQ(second.lines.front(), failure);

    EXPECT_THAT(facilities.bound, ElementsAre("com.quorel.erp"));
    EXPECT_TRUE(facilities.sent.empty());
    // The desktop notifier binds on every attempt, ignores the refusal and shows anyway.
    EXPECT_THAT(facilities.desktop_bound, ElementsAre("com.quorel.erp", "com.quorel.erp"));
    EXPECT_EQ(facilities.shown.size(), 2u);
}

// Each delivery fails every path, so 50 threads race for the one binding and all write failure
// lines at the same time.
TEST_F(DeliveryChain, ConcurrentDeliveriesBindOnceAndWriteWholeLines) {
    facilities.bind_result = std::unexpected("no desktop entry");
    facilities.show_result = std::unexpected("no server");
    constexpr int deliveries = 50;

    ::testing::internal::CaptureStderr();
    std::vector<DeliveryResult> results(deliveries);
    {
        // The jthreads join as the vector leaves this block, so all deliveries have ended before
        // stderr is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < deliveries; ++i)
            threads.emplace_back([&, i] { results[i] = deliver_notification("T" + std::to_string(i), "B", env); });
    }
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());

    for (const DeliveryResult& result : results) EXPECT_EQ(result, std::unexpected(advice_text()));
    EXPECT_THAT(facilities.bound, ElementsAre("com.quorel.erp"));
    EXPECT_EQ(facilities.shown.size(), std::size_t{deliveries});

    const std::vector<std::string> expected = {
        "[Quorel ERP] macOS bundle id: com.quorel.erp",
        "[Quorel ERP] notification-center failed: bind_sender_application(com.quorel.erp): no desktop entry",
        "[Quorel ERP] osascript failed: osascript spawn: No such file or directory (os error 2)",
        "[Quorel ERP] desktop-notifier failed: desktop-notifier: no server",
    };
    std::map<std::string, int> counts;
    for (const std::string& line : lines) {
        // A line torn by another thread's output would match none of the expected lines.
        EXPECT_THAT(expected, ::testing::Contains(line));
        ++counts[line];
    }
    // The bundle id line is written once overall; each failure line is written once per delivery.
    EXPECT_EQ(counts[expected[0]], 1);
    for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(counts[expected[i]], deliveries);
}

// A thread the system refuses fails that attempt with a clear text, and the chain goes on.
// Run in a fresh process whose address space leaves no room for another thread stack.
TEST_F(DeliveryChain, RefusedHelperThreadFailsTheAttempt) {
    // The threadsafe style runs the child as a fresh process, so the address-space limit below
    // cannot reach the test runner.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [this] {
        // The first field of /proc/self/statm is the process's current virtual size in pages.
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
        // The limit is the current size plus 2 MiB (2u << 20 = 2097152 bytes), which leaves no
        // room for a new thread stack.
        const rlimit address_space{limit, limit};
        ::setrlimit(RLIMIT_AS, &address_space);
        const DeliveryResult result = deliver_notification("T", "B", env);
        // _Exit skips destructors and exit handlers; the exit code is 0 only when the chain ended
        // with the advice text.
        std::_Exit(result == std::unexpected(advice_text()) ? 0 : 1);
    };
    // Each helper step must report its refused thread (EAGAIN, os error 11), in chain order,
    // before the next step runs.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                "notification-center failed: notification-center thread: Resource temporarily unavailable \\(os error 11\\)"
                ".*osascript failed: osascript thread: Resource temporarily unavailable"
                ".*desktop-notifier failed: desktop-notifier thread: Resource temporarily unavailable");
}

}  // namespace
