// The start page in a real WebKitGTK web view: its frame address, and the relay between a framed
// page (served on 127.0.0.1) and the bridge.
#include "support/relay_harness.hpp"

#include <gtest/gtest.h>

namespace quorel::test {
namespace {

using nlohmann::json;

// Reads the page's __console value through evaluate; the tests treat it as an array of lines, each
// an array of the level followed by the logged arguments, such as {"warn", "[Quorel shell] invoke
// failed:", "cmd_refused", reason}.
json console_lines(WebKitWebView* view) { return evaluate(view, "__console"); }

// A line counts only as a whole: every element must be equal and in the same order, so a line with
// one more argument does not match. It scans a single snapshot, so lines logged asynchronously
// later are missed; tests expecting those poll with wait_for instead.
bool has_console_line(WebKitWebView* view, const json& line) {
    for (const auto& entry : console_lines(view)) {
        if (entry == line) return true;
    }
    return false;
}

// Each test gets its own FixtureServer, which supplies the origins (origin_a, origin_b,
// other_host) and the child page addresses the start page frames; it lives for the whole test
// body.
class StartPageTest : public testing::Test {
protected:
    FixtureServer server;

    // The start page framing the fixture page at `origin`, ready to relay.
    void open_framing(BareStartPage& page, const std::string& origin) {
        // The fixture page's address goes in as clinicUrl, escaped so its own ? and & do not split
        // the start page's query. The ASSERTs inside this void helper only return from the helper,
        // so a failure here does not by itself stop the calling test.
        ASSERT_TRUE(page.open("?clinicUrl=" + escaped(server.child(origin))));
        // Waiting for the frame at origin makes sure the requests driven next come from that
        // origin and not from an earlier frame.
        ASSERT_TRUE(frame_loaded(page.view(), origin));
    }
};

TEST_F(StartPageTest, FrameAddressForEachQuery) {
    const std::string production = "https://clinic.quorel.com";
    const std::string local = "http://localhost:3001";
    const std::string child = server.child(server.origin_a());
    struct Case {
        std::string query;
        std::string frame;
    };
    // Empty query gives production, and local=1 gives the local server, but local=true does not,
    // so only the exact value switches. A clinicUrl is trimmed and one trailing slash is dropped:
    // "  / " becomes empty and falls back to the query's default, child+"//" keeps one slash, and
    // child+"/" loses it. A usable clinicUrl wins over local=1. Its own query is kept, and the
    // shell flag is appended with & instead of ?.
    const Case cases[] = {
        {"", production + "?quorel_desktop_shell=1"},
        {"?local=1", local + "?quorel_desktop_shell=1"},
        {"?local=true", production + "?quorel_desktop_shell=1"},
        {"?clinicUrl=" + escaped("  / ") + "&local=1", local + "?quorel_desktop_shell=1"},
        {"?clinicUrl=" + escaped(" / "), production + "?quorel_desktop_shell=1"},
        {"?clinicUrl=" + escaped(" " + child + " "), child + "?quorel_desktop_shell=1"},
        {"?clinicUrl=" + escaped(child + "//"), child + "/?quorel_desktop_shell=1"},
        {"?clinicUrl=" + escaped(child + "?clinic=7"), child + "?clinic=7&quorel_desktop_shell=1"},
        {"?clinicUrl=" + escaped(child + "/") + "&local=1", child + "?quorel_desktop_shell=1"},
    };
    // The same page object is reopened with each query, so every case is checked on a fresh load
    // of the start page.
    BareStartPage page(false);
    for (const auto& c : cases) {
        ASSERT_TRUE(page.open(c.query)) << c.query;
        // getAttribute gives the address as the script wrote it, while .src below is the
        // browser-resolved form that the build log line must carry.
        EXPECT_EQ(evaluate(page.view(), "document.getElementById('quorel-app-frame').getAttribute('src')"), c.frame)
            << c.query;
        const json resolved = evaluate(page.view(), "document.getElementById('quorel-app-frame').src");
        // The log line is pinned exactly: info level, the build tag, an arrow, then the resolved
        // frame address.
        EXPECT_TRUE(has_console_line(page.view(), {"info", "[Quorel shell] build", "20260521-4", "\u2192", resolved}))
            << console_lines(page.view()).dump();
    }
}

TEST_F(StartPageTest, AnswersPingAndQueuesNotificationsWithoutABridge) {
    BareStartPage page(false);
    open_framing(page, server.origin_a());
    auto* view = page.view();

    drive(view, invoke_request("p1", "desktop_ping"));
    const json ping = reply_to(view, "p1");
    EXPECT_EQ(ping["from"], "quorel://localhost");
    EXPECT_EQ(ping["page"], server.origin_a());
    EXPECT_EQ(ping["data"], (json{{"v", 1}, {"t", "invoke-result"}, {"id", "p1"}, {"ok", true},
                                  {"data", {{"ok", true}, {"shell", "quorel-erp"}}}, {"err", nullptr}}));
    // Member order is part of the protocol.
    EXPECT_EQ(evaluate(view, "Object.keys(" + reply_filter("p1") + "[0].data).join()"), "v,t,id,ok,data,err");

    // Without a bridge a notification is still acknowledged as queued at once; the failure only
    // shows later as an async-failed console line, which is why wait_for polls for it.
    drive(view, invoke_request(7, "show_native_notification", {{"title", "T"}, {"body", "B"}}));
    EXPECT_EQ(reply_to(view, 7)["data"], (json{{"v", 1}, {"t", "invoke-result"}, {"id", 7}, {"ok", true},
                                               {"data", {{"queued", true}}}, {"err", nullptr}}));
    EXPECT_TRUE(wait_for(view, "__console.some(function (l) { return l[1] === '[Quorel shell] notification async failed:'; })"));

    // An object id works too and comes back in the reply unchanged, so replies are matched to
    // requests by the id's value, whatever its type.
    const json id = {{"n", 1}};
    // Any other command needs the bridge's invoke function; without it the reply carries ok false,
    // null data and an error naming the missing function, and a console line names the command.
    drive(view, invoke_request(id, "plugin:app|version"));
    const json other = reply_to(view, id)["data"];
    EXPECT_EQ(other["ok"], false);
    EXPECT_EQ(other["data"], nullptr);
    EXPECT_NE(other["err"].get<std::string>().find("invoke function is not available"), std::string::npos) << other;
    EXPECT_TRUE(wait_for(view, "__console.some(function (l) { return l[1] === '[Quorel shell] invoke failed:' && l[2] === 'plugin:app|version'; })"));
}

TEST_F(StartPageTest, DeduplicatesNotificationsWithinThreeSeconds) {
    BareStartPage page(true);
    open_framing(page, server.origin_a());
    auto* view = page.view();
    // Date.now is replaced by a settable clock so the three-second window can be walked
    // millisecond by millisecond.
    evaluate(view, "window.__now = 0; Date.now = function () { return window.__now; }; true");

    struct Step {
        long long now;
        json payload;
        json delivered;  // the bridge call's arguments, or null when dropped
    };
    // Only differences from t matter; the large value just looks like a real epoch time in
    // milliseconds.
    const long long t = 1'000'000'000'000;
    // A repeat at +2999 is dropped and at +3000 passes, so the window is under 3000 ms. Only the
    // last delivered key is remembered: A at +3002 passes because B came between. The key joins
    // title and body with "|", so "a|b"+"c" and "a"+"b|c" collide. Drops do not refresh the
    // window: +6002 is 2999 after the delivery at +3003 and is dropped, +6003 passes. A clock set
    // back to t is still inside the window. A non-string or missing title becomes Quorel ERP, and
    // a missing body becomes " ".
    const Step steps[] = {
        {t, {{"title", "A"}, {"body", "x"}}, {{"title", "A"}, {"body", "x"}}},
        {t + 2999, {{"title", "A"}, {"body", "x"}}, nullptr},
        {t + 3000, {{"title", "A"}, {"body", "x"}}, {{"title", "A"}, {"body", "x"}}},
        {t + 3001, {{"title", "B"}, {"body", "x"}}, {{"title", "B"}, {"body", "x"}}},
        {t + 3002, {{"title", "A"}, {"body", "x"}}, {{"title", "A"}, {"body", "x"}}},
        {t + 3003, {{"title", "a|b"}, {"body", "c"}}, {{"title", "a|b"}, {"body", "c"}}},
        {t + 3004, {{"title", "a"}, {"body", "b|c"}}, nullptr},   // same key as the last one
        {t, {{"title", "a|b"}, {"body", "c"}}, nullptr},          // clock set back
        {t + 6002, {{"title", "a|b"}, {"body", "c"}}, nullptr},
        {t + 6003, {{"title", "a|b"}, {"body", "c"}}, {{"title", "a|b"}, {"body", "c"}}},
        {t + 9000, {{"title", 5}, {"body", "n"}}, {{"title", "Quorel ERP"}, {"body", "n"}}},
        {t + 9001, {{"title", ""}}, {{"title", ""}, {"body", " "}}},
        {t + 9002, nullptr, {{"title", "Quorel ERP"}, {"body", " "}}},
    };
    // calls is the number of deliveries expected so far; after each step the fake bridge's log
    // must have exactly that many entries.
    std::size_t calls = 0;
    int id = 0;
    for (const auto& step : steps) {
        evaluate(view, "window.__now = " + std::to_string(step.now));
        drive(view, invoke_request(++id, "show_native_notification", step.payload));
        // Every request, dropped or delivered, is answered queued, so the framed page cannot tell
        // a drop from a delivery.
        EXPECT_EQ(reply_to(view, id)["data"]["data"], (json{{"queued", true}})) << id;
        if (!step.delivered.is_null()) ++calls;
        const json seen = evaluate(view, "__fake.calls");
        ASSERT_EQ(seen.size(), calls) << "step " << id;
        if (!step.delivered.is_null()) {
            EXPECT_EQ(seen.back(), (json{{"cmd", "show_native_notification"}, {"args", step.delivered}})) << id;
        }
    }
    // Each delivery logs one ok line asynchronously, so their count must reach the number of
    // deliveries. The event fallback must never have been used.
    EXPECT_TRUE(wait_for(view, "__console.filter(function (l) { return l[1] === '[Quorel shell] notification invoke ok'; }).length === " +
                                   std::to_string(calls)));
    EXPECT_EQ(evaluate(view, "__fake.emits.length"), 0);
}

TEST_F(StartPageTest, FallsBackToTheEventWhenTheBridgeCallFails) {
    BareStartPage page(true);
    open_framing(page, server.origin_a());
    auto* view = page.view();

    // A rejected bridge call makes the start page warn with the rejection and then emit
    // native-notification carrying the same title and body.
    evaluate(view, "__fake.behaviour.show_native_notification = {reject: 'every path failed'}");
    drive(view, invoke_request(1, "show_native_notification", {{"title", "T1"}, {"body", "B1"}}));
    EXPECT_EQ(reply_to(view, 1)["data"]["data"], (json{{"queued", true}}));
    ASSERT_TRUE(wait_for(view, "__fake.emits.length === 1"));
    EXPECT_EQ(evaluate(view, "__fake.emits[0]"),
              (json{{"name", "native-notification"}, {"value", {{"title", "T1"}, {"body", "B1"}}}}));
    EXPECT_TRUE(has_console_line(view, {"warn", "[Quorel shell] invoke notify failed, trying emit:", "every path failed"}));

    // The emitter failing too leaves one more warning.
    evaluate(view, "__fake.emitReject = 'no emitter'");
    // With the emitter also rejecting, the event is still attempted (emits grows to 2), and the
    // emitter's reason shows up in the async-failed line.
    drive(view, invoke_request(2, "show_native_notification", {{"title", "T2"}, {"body", "B2"}}));
    EXPECT_TRUE(wait_for(view, "__fake.emits.length === 2"));
    EXPECT_TRUE(wait_for(view, "__console.some(function (l) { return l[1] === '[Quorel shell] notification async failed:' && l[2] === 'no emitter'; })"));

    // Without an invoke function the event is the only way.
    evaluate(view, "__fake.emitReject = undefined; __SHELL__.core = {}");
    // With core emptied there is no invoke, so the event is used directly. The missing body
    // becomes a single space, and the bridge call count stays at the two earlier attempts.
    drive(view, invoke_request(3, "show_native_notification", {{"title", "T3"}}));
    ASSERT_TRUE(wait_for(view, "__fake.emits.length === 3"));
    EXPECT_EQ(evaluate(view, "__fake.emits[2].value"), (json{{"title", "T3"}, {"body", " "}}));
    EXPECT_EQ(evaluate(view, "__fake.calls.length"), 2);
}

TEST_F(StartPageTest, ForwardsOtherCommandsAndRelaysTheirOutcome) {
    BareStartPage page(true);
    open_framing(page, server.origin_a());
    auto* view = page.view();
    evaluate(view, R"(
        __fake.behaviour.cmd_value = {resolve: {a: [1, "x"]}};
        __fake.behaviour.cmd_refused = {reject: "Command cmd_refused not allowed by ACL"};
        __fake.behaviour.cmd_null = {reject: null};
        __fake.behaviour.cmd_undefined = {reject: undefined};
        __fake.behaviour.cmd_error = {reject: "Error"};
        __SHELL__.core.invoke2 = null;)");
    struct Case {
        std::string cmd;
        json payload;
        bool ok;
        json data;
        json err;
    };
    // A resolved value is relayed as data with ok true. A string rejection becomes err as given. A
    // null or undefined rejection becomes the generic "invoke failed".
    const Case cases[] = {
        {"cmd_value", {{"k", "v"}}, true, {{"a", {1, "x"}}}, nullptr},
        {"cmd_refused", nullptr, false, nullptr, "Command cmd_refused not allowed by ACL"},
        {"cmd_null", nullptr, false, nullptr, "invoke failed"},
        {"cmd_undefined", nullptr, false, nullptr, "invoke failed"},
        {"cmd_error", nullptr, false, nullptr, "Error: boom"},
    };
    int id = 100;
    for (const auto& c : cases) {
        drive(view, invoke_request(++id, c.cmd, c.payload));
        const json reply = reply_to(view, id)["data"];
        EXPECT_EQ(reply, (json{{"v", 1}, {"t", "invoke-result"}, {"id", id}, {"ok", c.ok}, {"data", c.data}, {"err", c.err}}))
            << c.cmd;
    }
    // Arguments reach the bridge as sent; a missing or false-like payload is an empty object.
    drive(view, invoke_request(200, "cmd_value", 0));
    // The reply is awaited only so that this call has been logged before __fake.calls is read.
    reply_to(view, 200);
    const json calls = evaluate(view, "__fake.calls");
    // Six calls: the five cases plus the payload-0 request; cases sent without a payload and the 0
    // payload all reach the bridge as an empty object.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], (json{{"cmd", "cmd_value"}, {"args", {{"k", "v"}}}}));
    EXPECT_EQ(calls[1]["args"], json::object());
    EXPECT_EQ(calls[5]["args"], json::object());
    EXPECT_TRUE(has_console_line(view, {"warn", "[Quorel shell] invoke failed:", "cmd_refused",
                                        "Command cmd_refused not allowed by ACL"}));
}

TEST_F(StartPageTest, IgnoresRequestsFromOtherOriginsAndOfOtherShapes) {
    BareStartPage page(true);
    open_framing(page, server.origin_a());
    auto* view = page.view();

    // The origin filter, through message events dispatched in the start page itself.
    const json allowed = {"https://clinic.quorel.com", "https://www.clinic.quorel.com", "http://localhost:3001",
                          "http://127.0.0.1:1", "http://localhost:65535"};
    const json refused = {"https://localhost:3000", "http://localhost", "http://127.0.0.1", "http://127.0.0.1:",
                          "http://localhost:3001/", "http://127.0.0.2:3001", "https://app.quorel.com",
                          "http://clinic.quorel.com", "https://clinic.quorel.com:443", "null", "",
                          "http://localhost:30x1", "http://evil.com?http://localhost:1"};
    // Each synthetic event uses its origin as both id and title, so the titles reaching the bridge
    // show, in dispatch order, which origins passed the filter.
    const std::string dispatch = R"(
        function (origins, accepted) {
          origins.forEach(function (origin) {
            window.dispatchEvent(new MessageEvent("message", {origin: origin, data:
              {v: 1, t: "invoke", id: origin, cmd: "show_native_notification", payload: {title: origin}}}));
          });
        })";
    evaluate(view, "(" + dispatch + ")(" + allowed.dump() + ");(" + dispatch + ")(" + refused.dump() + ")");
    json titles = json::array();
    for (const auto& call : evaluate(view, "__fake.calls")) titles.push_back(call["args"]["title"]);
    EXPECT_EQ(titles, allowed);

    // Requests of another shape from an allowed origin.
    evaluate(view, R"(
        [{v: "1", t: "invoke", id: 1, cmd: "show_native_notification"}, {v: 2, t: "invoke", id: 2, cmd: "x"},
         {v: 1, t: "Invoke", id: 3, cmd: "x"}, {v: 1, id: 4, cmd: "x"}, null, 0, "invoke"].forEach(function (data) {
          window.dispatchEvent(new MessageEvent("message", {origin: "http://localhost:3001", data: data}));
        }))");
    // None of these shapes is relayed: v must be the number 1, t exactly "invoke", and data an
    // object, so the call count stays at the allowed origins.
    EXPECT_EQ(evaluate(view, "__fake.calls.length"), allowed.size());

    // Real frames: an opaque origin ("null") and another host.
    const json calls_before = evaluate(view, "__fake.calls.length");
    // The fixture page receives a request wrapped under sandboxed, which the test later expects to
    // arrive at the start page from the opaque origin "null".
    evaluate(view, "document.getElementById('quorel-app-frame').contentWindow.postMessage({sandboxed: " +
                       invoke_request("sandboxed", "desktop_ping").dump() + "}, '*')");
    // A real request from the allowed origin_a frame whose v is the string "1" rather than the
    // number, which must also go unanswered.
    json text_version = invoke_request("v-text", "desktop_ping");
    text_version["v"] = "1";
    drive(view, text_version);
    evaluate(view, "document.getElementById('quorel-app-frame').src = " + json(server.child(server.other_host())).dump());
    ASSERT_TRUE(frame_loaded(view, server.other_host()));
    drive(view, invoke_request("other-host", "desktop_ping"));
    drive(view, invoke_request("other-host-n", "show_native_notification", {{"title", "x"}}));
    // They did arrive, and were let go.
    EXPECT_TRUE(wait_for(view, "__origins.indexOf('null') >= 0"));
    EXPECT_TRUE(wait_for(view, "__origins.filter(function (o) { return o === '" + server.other_host() + "'; }).length >= 3"));
    // Leaves a second for any late reply to appear before asserting that there were none.
    iterate_for(1s);
    EXPECT_EQ(evaluate(view, "__reports.filter(function (r) { return r.kind === 'reply'; }).length"), 0);
    EXPECT_EQ(evaluate(view, "__fake.calls.length"), calls_before);

    // The same page from an allowed origin is answered.
    evaluate(view, "document.getElementById('quorel-app-frame').src = " + json(server.child(server.origin_b())).dump());
    ASSERT_TRUE(frame_loaded(view, server.origin_b()));
    drive(view, invoke_request("allowed", "desktop_ping"));
    EXPECT_EQ(reply_to(view, "allowed")["page"], server.origin_b());
}

TEST_F(StartPageTest, RepliesOnlyToTheRequestsOrigin) {
    BareStartPage page(true);
    open_framing(page, server.origin_a());
    auto* view = page.view();
    // A pending behaviour keeps the fake bridge's promise unsettled and exposes it in
    // __fake.pending, so the test can resolve it after the frame has moved.
    evaluate(view, "__fake.behaviour.slow = {pending: true}");

    drive(view, invoke_request("s1", "slow"));
    ASSERT_TRUE(wait_for(view, "__fake.pending.length === 1"));
    // The frame moves to another origin before the answer comes.
    evaluate(view, "document.getElementById('quorel-app-frame').src = " + json(server.child(server.origin_b())).dump());
    ASSERT_TRUE(frame_loaded(view, server.origin_b()));
    // The reply to s1 is bound to the origin of its request, origin_a, so the page now framed from
    // origin_b must never see "secret".
    evaluate(view, "__fake.pending[0].resolve('secret')");

    drive(view, invoke_request("s2", "slow"));
    ASSERT_TRUE(wait_for(view, "__fake.pending.length === 2"));
    evaluate(view, "__fake.pending[1].resolve('mine')");
    EXPECT_EQ(reply_to(view, "s2")["data"]["data"], "mine");
    iterate_for(300ms);
    // s1's reply would have gone to origin_a, which is no longer framed, so no report of it may
    // exist even after waiting.
    EXPECT_EQ(evaluate(view, reply_filter("s1") + ".length"), 0);
}

TEST_F(StartPageTest, DebugHookCallsTheBridgeDirectly) {
    BareStartPage page(true);
    ASSERT_TRUE(page.open(""));
    auto* view = page.view();
    // Snapshot taken before any call, to show at the end that the debug hook logs nothing at all.
    const json before = console_lines(view);

    // The hook resolves with no value (null once evaluated). Unlike relayed notifications,
    // identical calls are not dropped.
    EXPECT_EQ(call_async(view, "return await quorelDebugShellInvoke();"), nullptr);
    call_async(view, "return await quorelDebugShellInvoke();");
    // A non-string body falls back to the same default body used by the call without arguments.
    call_async(view, "return await quorelDebugShellInvoke({title: 'T', body: 5});");
    const json calls = evaluate(view, "__fake.calls");
    ASSERT_EQ(calls.size(), 3u);  // no de-duplication
    EXPECT_EQ(calls[0]["cmd"], "show_native_notification");
    EXPECT_EQ(calls[0]["args"]["title"], "Quorel ERP");
    EXPECT_EQ(calls[0], calls[1]);
    EXPECT_EQ(calls[2]["args"]["title"], "T");
    EXPECT_EQ(calls[2]["args"]["body"], calls[0]["args"]["body"]);

    evaluate(view, "__fake.behaviour.show_native_notification = {reject: 'failed'}");
    // A bridge rejection reaches the caller unchanged as the hook's rejection reason.
    EXPECT_EQ(call_async(view, "try { await quorelDebugShellInvoke(); return 'resolved'; } catch (e) { return e; }"),
              "failed");
    // Without invoke the hook throws an Error naming the missing function instead of falling back
    // to the event, which is why emits stays empty.
    evaluate(view, "__SHELL__.core = {}");
    const json missing =
        call_async(view, "try { await quorelDebugShellInvoke(); return 'resolved'; } catch (e) { return e.message; }");
    EXPECT_NE(missing.get<std::string>().find("invoke is missing"), std::string::npos);
    EXPECT_EQ(evaluate(view, "__fake.emits.length"), 0);
    EXPECT_EQ(console_lines(view), before);
}

// The real app, its bridge and its command authority behind the page.
TEST_F(StartPageTest, RealBridgeAnswersForwardedCommands) {
    // InProcessApp runs the real app with this query, so forwarded commands pass through its real
    // bridge and command authority.
    InProcessApp app("?clinicUrl=" + escaped(server.child(server.origin_a())));
    ASSERT_TRUE(app.wait_loaded());
    auto* view = app.view();
    ASSERT_TRUE(frame_loaded(view, server.origin_a()));

    struct Case {
        std::string cmd;
        json data;
        json err;
    };
    // Only allowed commands are answered: the app version and desktop_ping. An unknown plugin
    // command and a differently cased desktop_ping are refused by the ACL, so names match
    // case-sensitively.
    const Case cases[] = {
        {"plugin:app|version", "1.0.2", nullptr},
        {"desktop_ping", {{"ok", true}, {"shell", "quorel-erp"}}, nullptr},
        {"plugin:window|no_such_command", nullptr, "Command plugin:window|no_such_command not allowed by ACL"},
        {"Desktop_ping", nullptr, "Command Desktop_ping not allowed by ACL"},
    };
    int id = 0;
    for (const auto& c : cases) {
        drive(view, invoke_request(++id, c.cmd));
        const json reply = reply_to(view, id)["data"];
        // ok must be true exactly when no error is expected; data and err are checked separately
        // for each case.
        EXPECT_EQ(reply["ok"], c.err.is_null()) << c.cmd << reply;
        EXPECT_EQ(reply["data"], c.data) << c.cmd;
        EXPECT_EQ(reply["err"], c.err) << c.cmd;
    }
    // The dispatcher's own ping reply, as the bridge hands it to the page.
    EXPECT_EQ(call_async(view, "return await __SHELL__.core.invoke('desktop_ping', {x: 1});"),
              (json{{"app", "quorel-erp"}, {"ok", true}, {"version", "1.0.0"}}));
}

}  // namespace
}  // namespace quorel::test
