// The script bridge in the real web view: calls from the start page, refusals, the invoke key,
// a cross-origin frame, and page events.
#include "app/commands.hpp"
#include "base/page_bounds.hpp"
#include "shell/bridge.hpp"
#include "shell/shell_plugin.hpp"
#include "support/bridge_watch.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/shell_harness.hpp"
#include "support/web_view_script.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace quorel::test {
namespace {

using nlohmann::json;

// A command handler that counts what reaches it, then hands over to the app's own.
struct CountingHandler {
    // Shared, not held by value, so the copy captured by the handler in options() and the test's
    // own copy count into one place; the test reads it after calls to see whether anything reached
    // the handler.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    HarnessOptions options() const {
        HarnessOptions options;
        // The lambda copies the shared_ptr rather than capturing this, so it stays valid however
        // long the harness keeps the handler, even if this CountingHandler is copied or destroyed.
        options.command_handler = [calls = calls](shell::Invocation& invocation) {
            ++*calls;
            return dispatch_command(invocation);
        };
        return options;
    }
};

// Each case sends cmd with args from the start page and compares the parsed reply as JSON values,
// so key order in the reply does not matter here. The table covers allowed calls, ACL refusals, a
// command the shell does not provide, a refused open target, non-object arguments and a bad event
// name.
TEST(ShellBridge, CallsFromTheStartPageAnswerAsTheTablesSay) {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());

    struct Case {
        const char* cmd;
        const char* args;
        json expected;
    };
    // "Desktop_ping" differs from the allowed "desktop_ping" only in its first letter's case and
    // still gets the ACL refusal, so command names match case-sensitively. Extra fields in
    // desktop_ping's arguments change nothing in its reply.
    const Case cases[] = {
        {"desktop_ping", "{}", {{"ok", true}, {"value", {{"app", "quorel-erp"}, {"ok", true}, {"version", "1.0.0"}}}}},
        {"desktop_ping", "{\"extra\": [1, 2]}",
         {{"ok", true}, {"value", {{"app", "quorel-erp"}, {"ok", true}, {"version", "1.0.0"}}}}},
        {"plugin:app|version", "{}", {{"ok", true}, {"value", "1.0.2"}}},
        {"plugin:app|name", "{}", {{"ok", true}, {"value", "Quorel ERP"}}},
        {"plugin:app|identifier", "{}", {{"ok", true}, {"value", "com.quorel.erp"}}},
        {"plugin:window|close", "{}", {{"ok", false}, {"value", "Command plugin:window|close not allowed by ACL"}}},
        {"no_such_command", "{}", {{"ok", false}, {"value", "Command no_such_command not allowed by ACL"}}},
        {"Desktop_ping", "{}", {{"ok", false}, {"value", "Command Desktop_ping not allowed by ACL"}}},
        {"plugin:window|title", "{}", {{"ok", false}, {"value", "plugin:window|title is not provided by this shell"}}},
        {"plugin:shell|open", "{\"path\": \"file:///etc/passwd\"}",
         {{"ok", false}, {"value", R"(the open target does not match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"}}},
        {"plugin:app|version", "[1]",
         {{"ok", false}, {"value", "invalid args for command `plugin:app|version`: the arguments must be a JSON object"}}},
        {"plugin:event|emit", "{\"event\": \"bad name!\"}",
         {{"ok", false},
          {"value", "event names may hold only letters, digits, '-', '/', ':' and '_', and must not be empty"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(json::parse(harness.invoke_from_page(c.cmd, c.args)), c.expected);
    }
    // A refused close leaves the window up.
    harness.run_for(200ms);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(harness.window())));
}

TEST(ShellBridge, OversizedPageInputIsAnsweredAndTheAppKeepsAnswering) {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    // Dumped as a JSON string literal so the key can be spliced into the script source below with
    // its quoting intact.
    const std::string key = json(harness.app().bridge().invoke_key()).dump();
    // Posted with the key from the bridge's own world, past the page's JSON.stringify, which gives
    // up far earlier.
    const auto post = [&](const std::string& fields) {
        // Runs in the bridge's own script world, the only one where messageHandlers.quorelShell is
        // visible to scripts. nest(2) gives "[[]]", two levels; pad wraps text in {"x":"…"}, six
        // bytes before and two after, hence the 8 bytes used below.
        auto result = harness.call_async(
            "const nest = (n) => '['.repeat(n) + ']'.repeat(n);"
            "const B = " + std::to_string(bounds::max_argument_bytes) + ", pad = (text) => '{\"x\":\"' + text + '\"}';"
            "const reply = await window.webkit.messageHandlers.quorelShell.postMessage({key: " + key + ", " + fields +
            "}); return JSON.parse(reply);", shell::bridge_world_name);
        // A failed script is reported, and the empty json returned then fails the case's
        // comparison instead of crashing the test.
        EXPECT_TRUE(result) << result.error();
        return result ? json::parse(*result) : json();
    };
    // The depth bound counts the outer object as one level: {"event":"x","payload":nest(127)} is 1
    // + 127 = 128 levels and passes, while nest(128) makes 129 and is refused.
    const json refused = {{"ok", false}, {"value", "bridge call refused: the message is nested deeper than 128 levels"}};
    const json too_large = {{"ok", false}, {"value", "bridge call refused: the arguments are larger than 1048576 bytes"}};
    const json not_an_object = {
        {"ok", false}, {"value", "invalid args for command `desktop_ping`: the arguments must be a JSON object"}};
    const json ping = {{"ok", true}, {"value", {{"app", "quorel-erp"}, {"ok", true}, {"version", "1.0.0"}}}};
    struct Case {
        const char* what;
        std::string fields;
        json expected;
    };
    // Worked bound: pad('a' × (B − 8)) is exactly B bytes and passes; B − 7 gives B + 1 and is too
    // large. With é at two UTF-8 bytes, (B − 8) / 2 of them again makes B bytes. B + 1 opening
    // brackets get the size answer, not the depth one, so size is checked before nesting.
    const Case cases[] = {
        {"200,000-deep payload", R"(cmd: 'plugin:event|emit', args: '{"event":"x","payload":' + nest(200000) + '}')",
         refused},
        {"200,000-deep arguments", "cmd: 'desktop_ping', args: nest(200000)", refused},
        {"129 levels", R"(cmd: 'plugin:event|emit', args: '{"event":"x","payload":' + nest(128) + '}')", refused},
        {"128 levels", R"(cmd: 'plugin:event|emit', args: '{"event":"x","payload":' + nest(127) + '}')",
         {{"ok", true}, {"value", nullptr}}},
        // Argument text is bounded in UTF-8 bytes before it is parsed; pad() adds 8 bytes.
        {"at the byte bound", "cmd: 'desktop_ping', args: pad('a'.repeat(B - 8))", ping},
        {"a byte past it", "cmd: 'desktop_ping', args: pad('a'.repeat(B - 7))", too_large},
        {"past it and nested too deeply", "cmd: 'desktop_ping', args: '['.repeat(B + 1)", too_large},
        {"two-byte characters at the bound", "cmd: 'desktop_ping', args: pad('\\u00e9'.repeat((B - 8) / 2))", ping},
        {"two-byte characters past it", "cmd: 'desktop_ping', args: pad('\\u00e9'.repeat((B - 8) / 2) + 'a')",
         too_large},
        {"64 MiB", "cmd: 'desktop_ping', args: pad('a'.repeat(64 << 20))", too_large},
        // The JSON library alone would stop at the NUL and run the call with {}.
        {"a NUL after the object", "cmd: 'desktop_ping', args: '{}\\u0000junk'", not_an_object},
        {"a NUL at the end", "cmd: 'desktop_ping', args: '{}\\u0000'", not_an_object},
    };
    // Every case goes through the raw handler, bypassing the page API's own checks tested further
    // on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(post(c.fields), c.expected);
    }

    // An open target of a megabyte is answered by its rule.
    const json open = json::parse(
        harness.invoke_from_page("plugin:shell|open", json{{"path", "https://-" + std::string(1 << 20, 'b')}}.dump()));
    EXPECT_EQ(open["ok"], false);
    // The same megabyte length with a word character first is accepted, so the refusal above comes
    // from the character, not the length.
    EXPECT_TRUE(shell::is_allowed_open_target("https://a" + std::string(1 << 20, 'b')));
    EXPECT_FALSE(shell::is_allowed_open_target("https://a" + std::string(1 << 20, '\n')));

    // After all the oversized input the bridge still answers an ordinary call.
    EXPECT_EQ(json::parse(harness.invoke_from_page("desktop_ping"))["ok"], true);
}

// The page-side API must bound arguments in UTF-8 bytes: U+1F600 is four bytes but two UTF-16
// units, so counting string length would let (B − 8) / 4 + 1 of them through.
TEST(ShellBridge, TheScriptApiKeepsArgumentsPastTheBoundInThePage) {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    BridgeMessageWatch watch;
    // {"x":"..."} is 8 bytes around the text; characters of one, two and four bytes.
    auto results = harness.call_async(
        "const B = " + std::to_string(bounds::max_argument_bytes) + ", results = [];"
        "for (const x of ['a'.repeat(B - 8), 'a'.repeat(B - 7), '\\u00e9'.repeat((B - 8) / 2),"
        "                 '\\u00e9'.repeat((B - 8) / 2) + 'a', '\\u{1F600}'.repeat((B - 8) / 4),"
        "                 '\\u{1F600}'.repeat((B - 8) / 4) + 'a', 'a'.repeat(64 << 20)]) {"
        "  try { results.push((await __SHELL__.core.invoke('desktop_ping', {x: x})).ok); }"
        "  catch (error) { results.push(error); }"
        "}"
        "return results;");
    ASSERT_TRUE(results) << results.error();
    const json refused = "bridge call refused: the arguments are larger than 1048576 bytes";
    // One result per string in order: each string that lands exactly on B bytes resolves with ok
    // true, each one byte past it and the 64 MiB string reject with the refusal text.
    EXPECT_EQ(json::parse(*results), json::array({true, refused, true, refused, true, refused, refused}));
    // Only the calls within the bound were posted.
    harness.run_for(100ms);
    // Three posts for three results within the bound: the four refusals never left the page.
    EXPECT_EQ(watch.reached(), 3u);
}

TEST(ShellBridge, PingReplyReachesThePageWithItsKeysInByteOrder) {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    auto text = harness.call_async("return JSON.stringify(await window.__SHELL__.core.invoke('desktop_ping'));");
    ASSERT_TRUE(text) << text.error();
    // call_async returns the JSON of the returned value, so parsing gives the stringified text
    // itself and the comparison is byte for byte, key order included.
    EXPECT_EQ(json::parse(*text), R"({"app":"quorel-erp","ok":true,"version":"1.0.0"})");
}

TEST(ShellBridge, ArgumentsJsonCannotCarryRejectInThePage) {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    auto result = harness.call_async(
        "const cyclic = {}; cyclic.self = cyclic;"
        "try { await window.__SHELL__.core.invoke('desktop_ping', cyclic); return 'resolved'; }"
        "catch (e) { return e instanceof TypeError ? 'rejected' : String(e); }");
    ASSERT_TRUE(result) << result.error();
    // The returned string arrives as JSON text, hence the quotes around it.
    EXPECT_EQ(*result, "\"rejected\"");
}

// A call and an emit from the page, as they stand right after they were made: an answer of the
// bridge takes a trip through the UI process, a call that nobody takes is rejected at once.
constexpr const char* calls_at_once = R"(
  const watch = function (promise) {
    const seen = { state: "pending" };
    promise.then(function (value) { seen.state = "resolved"; seen.value = value; },
                 function (error) { seen.state = "rejected"; seen.value = error; });
    return seen;
  };
  const calls = [watch(__SHELL__.core.invoke("desktop_ping", {})),
                 watch(__SHELL__.event.emit("native-notification", { title: "T", body: "B" }))];
  await null;
  await null;
  return calls;)";

// Page listeners that cancel every call, and one that says every call was taken.
constexpr const char* hostile_listeners = R"(
  for (const target of [window, document])
    for (const capture of [true, false])
      target.addEventListener("quorel-bridge-call", function (event) { event.preventDefault(); }, capture);
  window.addEventListener("quorel-bridge-call", function (event) {
    const id = JSON.parse(event.detail).id;
    for (const taken of [true, "", null, 1])
      document.dispatchEvent(new CustomEvent("quorel-bridge-reply", { detail: JSON.stringify({ id: id, taken: taken }) }));
  }, true);
)";

// Replaces the current document in the same window with a plain paragraph.
constexpr const char* replace_document = R"(
  document.open();
  document.write("<p>replaced</p>");
  document.close();
)";

TEST(ShellBridge, ACallTheBridgeScriptDoesNotTakeIsRejectedAtOnce) {
    CountingHandler counter;
    ShellHarness harness(counter.options());
    ASSERT_TRUE(harness.wait_for_load());
    // Kept so each case, and the check after the loop, starts from a freshly loaded start page.
    const std::string start = webkit_web_view_get_uri(harness.web_view());
    const json not_taken = {{"state", "rejected"}, {"value", "the shell bridge is not available in this document"}};
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {
        {"document.open() replaced the document", replace_document},
        {"and the page cancels calls and claims them taken", std::string(replace_document) + hostile_listeners},
    };
    // Both calls must already be rejected two microtask turns after they were made; an answered
    // call would still be pending, since its answer goes through the UI process.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(load_and_wait(harness.web_view(), start));
        auto calls = harness.call_async(c.script + calls_at_once);
        ASSERT_TRUE(calls) << calls.error();
        // The second case shows that cancelling the call event and faking "taken" replies does not
        // turn the rejection into a pending call.
        EXPECT_EQ(json::parse(*calls), json::array({not_taken, not_taken}));
    }
    // A rejected call never runs.
    harness.run_for(200ms);
    // Waits so a rejected call that was posted anyway would have time to reach the handler and
    // bump the count.
    EXPECT_EQ(*counter.calls, 0);

    // With the bridge script there, the same listeners change nothing: the calls are answered.
    ASSERT_TRUE(load_and_wait(harness.web_view(), start));
    ASSERT_TRUE(harness.evaluate(hostile_listeners));
    // The hostile listeners are in place here, yet the call gets its normal answer.
    EXPECT_EQ(json::parse(harness.invoke_from_page("plugin:app|version")), (json{{"ok", true}, {"value", "1.0.2"}}));
    auto emitted = harness.call_async("return await __SHELL__.event.emit('some-event', { n: 1 });");
    ASSERT_TRUE(emitted) << emitted.error();
    EXPECT_EQ(*emitted, "null");
    // Only calls of the script API are posted: one that a page script sends itself is not.
    ASSERT_TRUE(harness.evaluate("document.dispatchEvent(new CustomEvent('quorel-bridge-call', { detail: "
                                 "JSON.stringify({ id: 1000, cmd: 'desktop_ping', args: '{}' }) }))"));
    harness.run_for(200ms);
    // Still zero: the self-dispatched event reached no handler, and neither did the version call
    // and emit made after the reload in this test, while desktop_ping in the next test does bump
    // the count.
    EXPECT_EQ(*counter.calls, 0);
}

TEST(ShellBridge, TheHandlerIsHiddenFromThePageAndRefusesPostsWithoutTheKey) {
    CountingHandler counter;
    ShellHarness harness(counter.options());
    ASSERT_TRUE(harness.wait_for_load());
    // Guarded with && so typeof yields "undefined" instead of throwing when window.webkit is
    // absent.
    const char* handler = "window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorelShell";

    // The start page's own scripts have the API but not the handler.
    EXPECT_EQ(harness.evaluate(std::string("[typeof (") + handler + "), typeof __SHELL__.core.invoke]"),
              R"(["undefined","function"])");

    // Posted from the bridge's world without the key: refused, reaching no command.
    BridgeMessageWatch watch;
    // No key, an empty key, and a wrong key of 20 characters, the same length as a real invoke key
    // per the last test.
    for (const char* key : {"undefined", "''", "'0000000000aaaaaaaaaa'"}) {
        SCOPED_TRACE(key);
        auto result = harness.call_async(
            std::string("const reply = await window.webkit.messageHandlers.quorelShell.postMessage("
                        "{ cmd: 'desktop_ping', args: '{}', key: ") +
                key + " }); return JSON.parse(reply);",
            shell::bridge_world_name);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(json::parse(*result),
                  (json{{"ok", false}, {"value", "bridge call refused: missing or wrong invoke key"}}));
    }
    // All three posts reached the message handler, yet the zero count below shows each was refused
    // before any command ran.
    EXPECT_EQ(watch.reached(), 3u);
    EXPECT_EQ(*counter.calls, 0);

    // The same command through the script API, whose bridge script holds the key, does arrive.
    EXPECT_EQ(json::parse(harness.invoke_from_page("desktop_ping"))["ok"], true);
    EXPECT_EQ(*counter.calls, 1);
}

TEST(ShellBridge, CrossOriginFrameCallingTheHandlerReachesNoCommand) {
    HttpServer server(fixtures_dir / "shell");
    CountingHandler counter;
    HarnessOptions options = counter.options();
    // The development policy lets the start page frame the fixture server; clinicUrl points the
    // first window at the page that probes for the bridge from a cross-origin frame.
    options.adjust_context = [&](context::AppContext& ctx) {
        // Test data: the development policy lets the start page frame http://127.0.0.1.
        ctx.settings.security_policy = ctx.settings.dev_security_policy;
        ctx.settings.windows.at(0).url = "index.html?clinicUrl=" + server.origin() + "/cross-origin-caller.html";
    };
    BridgeMessageWatch watch;
    ShellHarness harness(options);
    ASSERT_TRUE(harness.wait_for_load());
    // The framed page reports by requesting /report?…; on a timeout the message shows the frame's
    // src, the view's URI and every request the server saw.
    ASSERT_TRUE(harness.run_until([&] { return server.find_request("/report?").has_value(); }))
        << "the framed page did not report; frame: "
        << [&] { auto r = harness.evaluate("document.getElementById('quorel-app-frame').src"); return r ? *r : "error " + r.error(); }() << " uri " << webkit_web_view_get_uri(harness.web_view()) << ", requests: "
        << json(server.requests()).dump();

    const std::string target = *server.find_request("/report?");
    // The report is percent-encoded JSON after the "/report?" prefix.
    const json report = json::parse(percent_decode(target.substr(std::string("/report?").size())));
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report["hasShellApi"], false);
    EXPECT_TRUE(report["topShellApi"].get<std::string>().starts_with("blocked"));
    EXPECT_EQ(report["hasHandler"], false);
    // Four attempts, each of which must fail with a TypeError, so none got to post anything.
    ASSERT_EQ(report["attempts"].size(), 4u);
    for (const auto& attempt : report["attempts"])
        EXPECT_TRUE(attempt["error"].get<std::string>().starts_with("TypeError")) << attempt.dump();
    harness.run_for(200ms);
    // Zero messages at the handler and zero commands: nothing from the frame got through.
    EXPECT_EQ(watch.reached(), 0u);
    EXPECT_EQ(*counter.calls, 0);
}

TEST(ShellBridge, PageEventsReachAppListenersAndPageListenersGetEvents) {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());

    // Guards received, written by the listener and read through received_count.
    std::mutex lock;
    std::vector<std::string> received;
    harness.app().events().listen("page-to-app", [&](const shell::Event& event) {
        std::lock_guard guard(lock);
        received.push_back(event.payload);
    });
    auto received_count = [&] {
        std::lock_guard guard(lock);
        return received.size();
    };

    // The embedded quote checks that payload escaping survives the trip from page to app listener.
    auto emitted = harness.call_async("return await window.__SHELL__.event.emit('page-to-app', { a: 1, t: 'x\"y' });");
    ASSERT_TRUE(emitted) << emitted.error();
    ASSERT_TRUE(harness.run_until([&] { return received_count() == 1; }));
    EXPECT_EQ(json::parse(received[0]), (json{{"a", 1}, {"t", "x\"y"}}));

    // listen resolves to an unlisten function, kept as window.__stop for the end of the test.
    auto listening = harness.call_async(
        "window.__got = [];"
        "window.__stop = await window.__SHELL__.event.listen('app-to-page', (e) => window.__got.push(e.payload));"
        "return true;");
    ASSERT_TRUE(listening) << listening.error();
    harness.app().events().emit("app-to-page", R"({"b":2})");
    // evaluate returns the stringified array as a JSON string, hence the escaped quotes in the
    // expected values.
    auto got = [&] { return harness.evaluate("JSON.stringify(window.__got)").value_or(""); };
    ASSERT_TRUE(harness.run_until([&] { return got() == R"("[{\"b\":2}]")"; })) << got();

    // emitTo a window reaches that window's page listeners.
    ASSERT_TRUE(harness.call_async("return await window.__SHELL__.event.emitTo('main', 'app-to-page', 3);"));
    ASSERT_TRUE(harness.run_until([&] { return got() == R"("[{\"b\":2},3]")"; })) << got();

    // After unlisten nothing more arrives.
    ASSERT_TRUE(harness.call_async("await window.__stop(); return true;"));
    harness.app().events().emit("app-to-page", "4");
    // Waits so a "4" delivered in spite of unlisten would have time to arrive before the check.
    harness.run_for(300ms);
    EXPECT_EQ(got(), R"("[{\"b\":2},3]")");
}

TEST(ShellBridge, AReplyAfterTheWindowIsGoneIsDroppedSafely) {
    auto held = std::make_shared<std::optional<shell::Reply>>();
    HarnessOptions options;
    // Moves the reply out and returns true, so the call stays open until the test resolves it
    // after the window is destroyed.
    options.command_handler = [held](shell::Invocation& invocation) {
        *held = std::move(invocation.reply);  // answered later, from another thread
        return true;
    };
    ShellHarness harness(options);
    ASSERT_TRUE(harness.wait_for_load());
    webkit_web_view_evaluate_javascript(harness.web_view(), "window.__SHELL__.core.invoke('desktop_ping')", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(harness.run_until([&] { return held->has_value(); }));

    gtk_widget_destroy(GTK_WIDGET(harness.window()));
    harness.run_for(200ms);
    // Resolved on another thread after the window is gone; join makes sure resolve has returned
    // before the loop runs again.
    std::thread([held] { (*held)->resolve("late"); }).join();
    harness.run_for(500ms);
    // The reply counts as answered even though its window no longer exists to take the answer.
    EXPECT_TRUE((*held)->answered());
}

TEST(ShellOpen, OnlyMailTelAndWebTargetsPassTheCheck) {
    struct Case {
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"https://clinic.quorel.com/x", true}, {"http://ab", true},         {"mailto:ab", true},
        {"tel:12", true},                      {"https://a", false},        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},             {"javascript:alert(1)", false}, {"HTTPS://ab", false},
        {" https://ab", false},                {"https://-x", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::is_allowed_open_target(c.target), c.allowed) << c.target;
}

TEST(ShellCaller, OnlyTheAppOriginIsLocalContent) {
    using Kind = context::Caller::Kind;
    struct Case {
        const char* url;
        Kind kind;
    };
    // Only the quorel scheme, in any case, with host exactly localhost and no port or user part,
    // is local content; a host that merely starts with localhost, or a missing "//", is remote.
    const Case cases[] = {
        {"quorel://localhost/index.html", Kind::local_content},
        {"quorel://localhost", Kind::local_content},
        {"QUOREL://LOCALHOST/x?y#z", Kind::local_content},
        {"quorel://localhost:8080/index.html", Kind::remote_page},
        {"quorel://user@localhost/", Kind::remote_page},
        {"quorel://localhost.evil.com/", Kind::remote_page},
        {"quorel:localhost/index.html", Kind::remote_page},
        {"https://localhost/index.html", Kind::remote_page},
        {"https://clinic.quorel.com/", Kind::remote_page},
        {"", Kind::remote_page},
    };
    for (const auto& c : cases) {
        const auto caller = shell::caller_for_page(c.url);
        EXPECT_EQ(caller.kind, c.kind) << c.url;
        // For a remote page the caller keeps the URL exactly as given, empty included.
        if (c.kind == Kind::remote_page) {
            EXPECT_EQ(caller.url, c.url);
        }
    }
}

TEST(ShellInvokeKey, IsTwentyZ85CharactersFreshPerRun) {
    // Eight bytes encode to ten characters, five for each four bytes.
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(shell::z85_encode(hello, sizeof hello), "HelloWorld");
    // Two keys made in one run differ; under the same five-for-four ratio, 20 characters carry 16
    // bytes.
    const std::string a = shell::make_invoke_key(), b = shell::make_invoke_key();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorel::test
