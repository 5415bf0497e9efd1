// A framed page's notification request, end to end through the real app to a notification server.
#include "shell/bridge.hpp"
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

// Without the bridge script (it finds no handler to post to) every call is rejected at once, so
// the start page's fallbacks run: the notification goes on to the event, which fails in turn,
// and a relayed command is answered with the failure instead of never.
TEST(RelayEndToEndTest, WithoutTheBridgeScriptTheStartPageFallsBackAndEveryCallSettles) {
    FixtureServer server;
    StderrCapture log;
    InProcessApp app("?clinicUrl=" + escaped(server.child(server.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
    auto* view = app.view();
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        webkit_web_view_get_user_content_manager(view), std::string(shell::bridge_handler_name).c_str(),
        std::string(shell::bridge_world_name).c_str());
    ASSERT_TRUE(load_and_wait(view, app.start_address()));
    ASSERT_TRUE(frame_loaded(view, server.origin_a()));
    // The calls handed to the bridge script, as a listener of the page sees them.
    evaluate(view, "window.__calls = []; window.addEventListener('quorel-bridge-call', function (event) {"
                   " __calls.push(JSON.parse(event.detail)); }, true);");

    const std::string not_taken = "the shell bridge is not available in this document";
    drive(view, invoke_request(1, "show_native_notification", {{"title", "T"}, {"body", "B"}}));
    EXPECT_EQ(reply_to(view, 1)["data"]["data"], (json{{"queued", true}}));
    ASSERT_TRUE(wait_for(view, "__console.some(function (l) { return l[1] === '[Quorel shell] notification async failed:'; })"));
    EXPECT_EQ(evaluate(view, "__console.filter(function (l) { return l[1].indexOf('notif') >= 0; })"),
              (json{{"warn", "[Quorel shell] invoke notify failed, trying emit:", not_taken},
                    {"warn", "[Quorel shell] notification async failed:", not_taken}}));
    EXPECT_EQ(evaluate(view, "__calls.map(function (c) { return [c.cmd, JSON.parse(c.args)]; })"),
              json::array({json::array({"show_native_notification", {{"title", "T"}, {"body", "B"}}}),
                           json::array({"plugin:event|emit", {{"event", "native-notification"},
                                                              {"payload", {{"title", "T"}, {"body", "B"}}}}})}));

    drive(view, invoke_request(2, "plugin:app|version"));
    EXPECT_EQ(reply_to(view, 2)["data"],
              (json{{"v", 1}, {"t", "invoke-result"}, {"id", 2}, {"ok", false}, {"data", nullptr}, {"err", not_taken}}));
    // Nothing reached the app.
    iterate_for(200ms);
    EXPECT_EQ(log.count("native-notification"), 0u) << log.text();
    EXPECT_EQ(log.count("show_native_notification"), 0u) << log.text();
}

}  // namespace
}  // namespace quorel::test
