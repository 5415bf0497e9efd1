// A framed page's notification request, end to end through the real app to a notification server.
#include "support/notification_server.hpp"
#include "support/relay_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace quorel::test {
namespace {

using nlohmann::json;

// The text after `prefix` on the first log line that holds it.
std::string rest_of_line(const std::string& log, const std::string& prefix) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find(prefix); at != std::string::npos) return line.substr(at + prefix.size());
    }
    return {};
}

TEST(RelayEndToEndTest, FramedPageNotificationReachesTheServer) {
    NotificationServer dunst;
    FixtureServer server;
    StderrCapture log;
    InProcessApp app("?clinicUrl=" + escaped(server.child(server.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
    ASSERT_TRUE(frame_loaded(app.view(), server.origin_a()));

    drive(app.view(), invoke_request(1, "show_native_notification",
                                     {{"title", "Termin \"B\""}, {"body", "Patient 12 at 10:30"}}));
    EXPECT_EQ(reply_to(app.view(), 1)["data"]["data"], (json{{"queued", true}}));
    const std::string ok_line = R"(show_native_notification ok (title="Termin \"B\""))";
    ASSERT_TRUE(iterate_until([&] { return log.count(ok_line) == 1; })) << log.text();
    EXPECT_EQ(log.count("[Quorel ERP] notification shown via "), 1u) << log.text();

    const auto shown = dunst.wait_for_history(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Termin \"B\"");
    EXPECT_EQ(shown[0].body, "Patient 12 at 10:30");
    // The bridge call worked, so no event fallback ran.
    iterate_for(300ms);
    EXPECT_EQ(log.count("native-notification"), 0u);
}

TEST(RelayEndToEndTest, EveryPathFailingRunsTheChainAgainThroughTheEvent) {
    EmptySessionBus bus;  // nothing owns org.freedesktop.Notifications, nothing can be started
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    FixtureServer server;
    StderrCapture log;
    InProcessApp app("?clinicUrl=" + escaped(server.child(server.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
    ASSERT_TRUE(frame_loaded(app.view(), server.origin_a()));

    drive(app.view(), invoke_request("n", "show_native_notification", {{"title", "T"}, {"body", "B"}}));
    EXPECT_EQ(reply_to(app.view(), "n")["data"]["ok"], true);
    const std::string event_failed = "[Quorel ERP] native-notification event failed: ";
    ASSERT_TRUE(iterate_until([&] { return log.count(event_failed) == 1; })) << log.text();

    const std::string text = log.text();
    const std::string command_error = rest_of_line(text, "[Quorel ERP] show_native_notification failed (title=\"T\"): ");
    EXPECT_NE(command_error.find("no notification path worked"), std::string::npos) << text;
    EXPECT_EQ(rest_of_line(text, event_failed), command_error);
    // The command's chain, then the event's: every path failed twice.
    for (const char* path : {"notification-center failed: ", "desktop-notifier failed: "}) {
        EXPECT_EQ(log.count(std::string("[Quorel ERP] ") + path), 2u) << path << "\n" << text;
    }
    EXPECT_LT(text.find("show_native_notification failed"), text.find(event_failed));
}

}  // namespace
}  // namespace quorel::test
