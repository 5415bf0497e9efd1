// Deliveries to a real notification server (dunst on the session bus), and with no server at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "notification/notification.hpp"
#include "quorel/build_settings.hpp"
#include "support/delivery_capture.hpp"
#include "support/notification_server.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quorel::notification;
using quorel::test::lines_of;
using quorel::test::NotificationServer;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// Marks what the notification center sent with its desktop-entry hint.
constexpr const char* dunstrc = R"([quorel-entry]
desktop_entry = com.quorel.erp
set_category = entry-com.quorel.erp
)";

// Each test gets a fresh temporary folder: its "data" and "system" subfolders become the XDG data
// folders, and terminal-notifier and osascript are looked for only at paths in it that the fixture
// never creates, so both tools fail to spawn unless a test adds them.
class NotificationDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        // Only our own folders count as installed applications; set before the first binding.
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir / "system").c_str(), 1);
        // Built after the environment variables are set, then its two tool locations are pointed
        // into the temporary folder.
        env = system_delivery_environment();
        env.terminal_notifier_candidates = {dir / "terminal-notifier"};
        env.osascript = dir / "osascript";
    }

    // Installs the packaged desktop entry under XDG_DATA_HOME; copy_file with default options
    // throws if the target exists, so each test calls this at most once.
    void install_desktop_entry() {
        fs::create_directories(dir / "data/applications");
        fs::copy_file(quorel::test::source_dir / "packaging/com.quorel.erp.desktop",
                      dir / "data/applications/com.quorel.erp.desktop");
    }

    using Outcome = quorel::test::DeliveryOutcome;
    // Delivers through the fixture's environment and returns the result with the log lines written
    // meanwhile.
    Outcome deliver(std::string_view title, std::string_view body) {
        return quorel::test::deliver_capturing_log(title, body, env);
    }

    // Declared before `dir`, so it is constructed first and `dir` can take its path.
    quorel::test::TempDir temp_dir{"quorel-delivery"};
    const fs::path dir = temp_dir.path();
    DeliveryEnvironment env;
};

TEST_F(NotificationDelivery, InstalledDesktopEntryDeliversThroughTheNotificationCenter) {
    install_desktop_entry();
    NotificationServer server(dunstrc);

    // The explicit length of 16 keeps the embedded NUL and the trailing newline: two spaces,
    // "Appoint", NUL, "ment", a space and "\n".
    const Outcome outcome = deliver(std::string_view("  Appoint\0ment \n", 16), "Dr. Kim \xff at 10:30\nRoom 2");
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // With the entry installed, the notification center is the first path tried and succeeds, so
    // no other path is logged.
    EXPECT_THAT(outcome.lines, ElementsAre("[Quorel ERP] macOS bundle id: com.quorel.erp",
                                           "[Quorel ERP] notification shown via notification-center"));
    EXPECT_EQ(macos_bundle_id(), "com.quorel.erp");

    const auto shown = server.wait_for_history(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "Quorel ERP");
    // What D-Bus cannot carry (NUL, bytes that are not UTF-8) becomes U+FFFD.
    EXPECT_EQ(shown[0].summary, "Appoint\uFFFDment");
    EXPECT_EQ(shown[0].body, "Dr. Kim \uFFFD at 10:30\nRoom 2");
    // The category comes from the dunstrc rule, so it shows that the desktop-entry hint was sent.
    EXPECT_EQ(shown[0].category, "entry-com.quorel.erp");
}

TEST_F(NotificationDelivery, WithoutDesktopEntryTheDesktopNotifierDelivers) {
    NotificationServer server(dunstrc);

    const Outcome outcome = deliver("Test notification", "");
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // Without the entry, binding the bundle id fails, osascript cannot be spawned, and the desktop
    // notifier is the third path, which succeeds.
    EXPECT_THAT(outcome.lines,
                ElementsAre("[Quorel ERP] macOS bundle id: com.quorel.erp",
                            "[Quorel ERP] notification-center failed: bind_sender_application(com.quorel.erp): Could "
                            "not set application 'com.quorel.erp', using default \"com.apple.Terminal\"",
                            "[Quorel ERP] osascript failed: osascript spawn: No such file or directory (os error 2)",
                            "[Quorel ERP] notification shown via desktop-notifier"));
    // After the failed binding, the bundle id reads back as the default that the error line names.
    EXPECT_EQ(macos_bundle_id(), "com.apple.Terminal");

    const auto shown = server.wait_for_history(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "Quorel ERP");
    EXPECT_EQ(shown[0].summary, "Test notification");
    // An empty body reaches the server as a single space.
    EXPECT_EQ(shown[0].body, " ");
    // No desktop-entry hint matched the dunstrc rule, so no category was set.
    EXPECT_EQ(shown[0].category, "");
}

// Calls the production entry point, which does not take the fixture's environment, so the test is
// skipped wherever a real terminal-notifier or osascript exists at the fixed locations.
TEST_F(NotificationDelivery, ProductionChainReachesDunst) {
    for (const fs::path& fixed : terminal_notifier_locations())
        if (fs::exists(fixed)) GTEST_SKIP() << fixed << " is installed here";
    if (fs::exists(osascript_location)) GTEST_SKIP() << "osascript is installed here";
    install_desktop_entry();
    NotificationServer server;

    ::testing::internal::CaptureStderr();
    const DeliveryResult result = deliver_notification("From the tray", "Body");
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(lines, ElementsAre("[Quorel ERP] macOS bundle id: com.quorel.erp",
                                   "[Quorel ERP] notification shown via notification-center"));
    const auto shown = server.wait_for_history(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "From the tray");
}

TEST_F(NotificationDelivery, WithNoServerEveryPathFailsInOrderAndTheAdviceIsReturned) {
    install_desktop_entry();
    // A session bus with no notification server on it; the variable set next points every D-Bus
    // path at it.
    quorel::test::EmptySessionBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    // All paths fail here, so the result is the numbered advice text rather than a success.
    const Outcome outcome = deliver("T", "B");
    EXPECT_EQ(outcome.result,
              std::unexpected("no notification path worked. 1) Do Not Disturb OFF  2) System Settings \u2192 "
                              "Notifications \u2192 **Quorel ERP** \u2192 Allow  3) brew install terminal-notifier  "
                              "4) restart `" +
                              std::string(quorel::build_settings::run_command) + "`"));
    ASSERT_EQ(outcome.lines.size(), 4u);
    EXPECT_EQ(outcome.lines[0], "[Quorel ERP] macOS bundle id: com.quorel.erp");
    EXPECT_EQ(outcome.lines[1],
              "[Quorel ERP] notification-center failed: notification-center send: Could not deliver notification");
    EXPECT_EQ(outcome.lines[2], "[Quorel ERP] osascript failed: osascript spawn: No such file or directory (os error 2)");
    // Only the prefix of the desktop notifier's error is checked: the D-Bus error name that says
    // no service owns the name.
    EXPECT_THAT(outcome.lines[3], StartsWith("[Quorel ERP] desktop-notifier failed: desktop-notifier: "
                                             "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"));
}

// Neither D-Bus path gives up on a server that takes longer than D-Bus's usual 25 s: the
// notification center (with the desktop entry) and the desktop notifier (without) alike.
class SlowServerDelivery : public NotificationDelivery, public ::testing::WithParamInterface<bool> {};

// The parameter decides whether the entry is installed, so both the notification-center path and
// the desktop-notifier path are made to wait 40 s.
TEST_P(SlowServerDelivery, AnswerAfterFortySecondsIsShown) {
    const bool with_desktop_entry = GetParam();
    if (with_desktop_entry) install_desktop_entry();
    quorel::test::SlowNotificationServer server(std::chrono::seconds(40));

    const Outcome outcome = deliver("Late", "answer");
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(outcome.lines.back(), with_desktop_entry ? "[Quorel ERP] notification shown via notification-center"
                                                       : "[Quorel ERP] notification shown via desktop-notifier");
    // The slow server answered exactly one notification, this one, so no path retried it.
    EXPECT_THAT(server.answered(), ElementsAre("Late"));
}

// Names each instance after the path it exercises: true gives "NotificationCenter", false gives
// "DesktopNotifier".
INSTANTIATE_TEST_SUITE_P(BothPaths, SlowServerDelivery, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "NotificationCenter" : "DesktopNotifier"; });

}  // namespace
