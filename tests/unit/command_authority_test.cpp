/*
 * Checks the command authority built from the application's manifests: which allowed-table entries
 * a caller keeps for a command, and how check_bridge_call admits, splits or refuses a call. Most
 * tests share one authority built on first use, and read its tables through kept_positions, which
 * turns the entries kept for a caller back into their 1-based places in that command's list. The
 * last two tests build small authorities from hand-made ResolvedTables to show two rules on their
 * own: application commands without their own manifest, and denied entries taking precedence.
 * Refusals are always compared against the exact text that refusal() builds from the command as
 * sent.
 */
#include <gtest/gtest.h>

#include "context/access_control.hpp"
#include "quorel/build_settings.hpp"

#include <string>
#include <vector>

using namespace quorel::context;

namespace {

// Built once on first call and shared by every test, so no test may change it;
// RefusalNamesExactlyWhatWasSent checks afterwards that the table still holds 91 keys.
const CommandAuthority& authority() {
    static const CommandAuthority built = build_command_authority();
    return built;
}

// The start page is local content with an empty URL, so it can only match entries that are not
// remote-page patterns.
const Caller start_page{Caller::Kind::local_content, ""};
Caller remote(std::string url) { return {Caller::Kind::remote_page, std::move(url)}; }

const std::string clinic{quorel::build_settings::production_clinic};
const std::string clinic_host = clinic.substr(clinic.find("://") + 3);
const std::string maker_domain{quorel::build_settings::maker_domain};

// The expected error repeats the command byte for byte, including NULs, control bytes and invalid
// UTF-8, so a mismatch shows exactly what was refused.
std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

// Two entries are treated as the same origin when both are remote pages with equal page_pattern,
// or when neither is a remote page; a remote entry never equals a local one.
bool same_origin(const CallerContext& a, const CallerContext& b) {
    const auto* ra = std::get_if<RemotePage>(&a.origin);
    const auto* rb = std::get_if<RemotePage>(&b.origin);
    return ra && rb ? ra->page_pattern == rb->page_pattern : !ra && !rb;
}

// Positions (1-based) of the kept entries in the command's list; copies share their URL pattern.
std::vector<std::size_t> kept_positions(const std::string& command, const Caller& caller,
                                        std::string_view window = "main") {
    // The tests always pass "main" as the first label, and vary only the window label given as the
    // second.
    const auto kept = authority().lookup_access(command, "main", window, caller);
    std::vector<std::size_t> positions;
    if (!kept) return positions;
    // at() requires the command to be in the allowed table; only commands listed there are passed
    // in, since lookup_access returning nothing returns early above.
    const auto& list = authority().tables().allowed_table.at(command);
    // The scan only moves forward, so each kept entry maps to the first matching list entry after
    // the previous one. Example: two copies of 18 entries sharing patterns give the event keys 14,
    // 15, 18 in the first copy and 32, 33, 36 in the second.
    std::size_t next = 0;
    for (const auto& entry : *kept) {
        while (next < list.size() && !same_origin(list[next], entry)) ++next;
        positions.push_back(++next);
    }
    return positions;
}

}  // namespace

TEST(CommandAuthority, HoldsTheResolvedTables) {
    const auto& tables = authority().tables();
    // Fixes the resolved shape of the shipped manifests: 91 allowed keys, no denied entries or
    // scopes, the application's own manifest among 12.
    EXPECT_EQ(tables.allowed_table.size(), 91u);
    EXPECT_TRUE(tables.denied_table.empty());
    EXPECT_TRUE(tables.command_scope_map.empty());
    EXPECT_TRUE(tables.global_scope_map.empty());
    EXPECT_TRUE(authority().app_has_own_manifest());
    EXPECT_EQ(authority().manifests().size(), 12u);
}

// Each URL lists the positions of desktop_ping's entries it keeps. Only the exact scheme, host and
// port pass: another port, https on localhost, IPv6 loopback, a bare or look-alike maker domain,
// or plain http to the clinic keep nothing. Host case, an explicit default port, path, query and
// fragment do not matter.
TEST(CommandAuthority, RemotePagesAreAdmittedByTheirPatterns) {
    const std::string www = "https://www." + clinic_host;
    const struct {
        std::string url;
        std::vector<std::size_t> positions;
    } cases[] = {
        {"http://localhost:3001/any/path?q=1#frag", {6, 7}},
        {"http://localhost:3001", {6, 7}},
        {"http://127.0.0.1:3002/", {12, 13}},
        {"http://LOCALHOST:3000/a/../b", {2, 3}},
        {"http://localhost:3003/", {}},
        {"https://localhost:3001/", {}},
        {"http://localhost/", {}},
        {"http://[::1]:3001/", {}},
        {clinic + "/", {14, 15, 18}},
        {clinic, {14, 15, 18}},
        {"https://" + clinic_host + ":443/patients?id=7", {14, 15, 18}},
        {www + "/x", {16, 17, 18}},
        {"https://a." + maker_domain + "/", {18}},
        {"https://deep.er.sub." + maker_domain + "/p", {18}},
        {"https://" + maker_domain + "/", {}},
        {"http://" + clinic_host + "/", {}},
        {"https://" + clinic_host + ":8443/", {}},
        {"https://evil" + maker_domain + "/", {}},
        {"https://" + maker_domain + ".evil.example/", {}},
        {"not a url", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(kept_positions("desktop_ping", remote(c.url)), c.positions);
    }
    // The event keys keep one entry in each copy of the 18.
    EXPECT_EQ(kept_positions("plugin:event|listen", remote(clinic + "/")),
              (std::vector<std::size_t>{14, 15, 18, 32, 33, 36}));
}

// The window label is compared exactly: case, surrounding spaces, a suffix or an empty label all
// keep nothing, for local and remote callers alike.
TEST(CommandAuthority, OnlyTheWindowMainIsAdmitted) {
    for (const auto* window : {"Main", "MAIN", "main ", " main", "mainx", "", "other"}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(kept_positions("desktop_ping", start_page, window), std::vector<std::size_t>{});
        EXPECT_EQ(kept_positions("desktop_ping", remote(clinic + "/"), window), std::vector<std::size_t>{});
    }
}

TEST(CommandAuthority, StartPageKeepsOneEntryPerCopy) {
    for (const auto& [key, list] : authority().tables().allowed_table) {
        SCOPED_TRACE(key);
        // Event keys appear in two copies of the 18-entry list, so the start page keeps the first
        // entry of each, at 1 and at 1 + 18 = 19.
        const auto expected = key.starts_with("plugin:event|") ? std::vector<std::size_t>{1, 19}
                                                                : std::vector<std::size_t>{1};
        EXPECT_EQ(kept_positions(key, start_page), expected);
    }
}

// Commands of the form plugin:NAME|CMD are split at the colon and the bar into plugin and command;
// other names have no plugin part. The entry count comes from the same lists as above, two for the
// event key.
TEST(CheckBridgeCall, AdmittedCallsAreSplitForRouting) {
    const struct {
        std::string command;
        std::optional<std::pair<std::string, std::string>> plugin_command;
        std::size_t entries;
    } cases[] = {
        {"desktop_ping", std::nullopt, 1},
        {"show_native_notification", std::nullopt, 1},
        {"plugin:window|title", std::pair{"window", "title"}, 1},
        {"plugin:shell|open", std::pair{"shell", "open"}, 1},
        {"plugin:event|listen", std::pair{"event", "listen"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto call = check_bridge_call(authority(), c.command, "main", "main", start_page);
        ASSERT_TRUE(call.has_value()) << call.error();
        ASSERT_EQ(call->plugin_command.has_value(), c.plugin_command.has_value());
        if (c.plugin_command) {
            EXPECT_EQ(call->plugin_command->plugin, c.plugin_command->first);
            EXPECT_EQ(call->plugin_command->command, c.plugin_command->second);
        }
        EXPECT_EQ(call->access.size(), c.entries);
    }
}

// Near misses in case, spacing, separators, extra or missing parts, commands not in the table, a
// megabyte name and bytes after a NUL are all refused.
TEST(CheckBridgeCall, RefusalNamesExactlyWhatWasSent) {
    const std::string megabyte(1 << 20, 'a');
    const std::vector<std::string> commands{
        "Desktop_ping",
        "DESKTOP_PING",
        "desktop_ping ",
        " desktop_ping",
        "plugin:desktop_ping",
        "plugin:window:title",
        "plugin:core:window|title",
        "window|title",
        "plugin:window|title ",
        "plugin:window|title|extra",
        "plugin:window",
        "plugin:window|",
        "plugin:",
        "plugin:Window|title",
        "plugin:window|close",
        "plugin:window|set_title",
        "plugin:app|app_hide",
        "plugin:webview|create_webview_window",
        "plugin:shell|execute",
        "open_devtools",
        "",
        megabyte,
        std::string("desktop_ping\0", 13),
        std::string("plugin:window|title\0x", 21),
        "desktop_ping\n",
        "desktop_\x01ping",
        "desktop_ping\xff\xfe",
        "\xc3(",
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.substr(0, 40));
        // Refusing must not record or change anything, so a second identical call must fail with
        // the same text.
        for (int attempt = 0; attempt < 2; ++attempt) {  // refusal changes nothing: the repeat is refused alike
            const auto call = check_bridge_call(authority(), command, "main", "main", start_page);
            ASSERT_FALSE(call.has_value());
            EXPECT_EQ(call.error(), refusal(command));
        }
    }
    EXPECT_EQ(authority().tables().allowed_table.size(), 91u);
}

TEST(CheckBridgeCall, RemoteCallersRefusedUnlessAPatternMatches) {
    const std::string megabyte(1 << 20, 'a');
    const std::vector<std::string> urls{
        "https://example.com/",
        "http://localhost:3003/",
        "quorel://localhost/index.html",
        "https://" + maker_domain + "/",
        megabyte,
        "https://" + megabyte + "." + maker_domain + "/",
        "https://" + clinic_host + std::string("\0/", 2),
        "https://" + clinic_host + "\xff\xfe/",
        "https://\x01" + clinic_host + "/",
        "https://\xc3(." + maker_domain + "/",
        // Admitted origins with bad bytes or a huge path: what the web view never reports is refused.
        clinic + "/" + megabyte,
        "http://localhost:3000/" + std::string("a\0b", 3),
        "http://localhost:3000/\x01",
        clinic + "/\xff\xfe",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url.substr(0, 60));
        // A pattern match alone is not enough: URLs containing NUL, control bytes, invalid UTF-8
        // or a megabyte path are refused even on admitted origins, while the plain clinic URL
        // below keeps its three entries.
        const auto call = check_bridge_call(authority(), "plugin:window|title", "main", "main", remote(url));
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error(), refusal("plugin:window|title"));
    }
    const auto admitted = check_bridge_call(authority(), "plugin:window|title", "main", "main", remote(clinic + "/"));
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(admitted->access.size(), 3u);
}

// The channel data command passes for every caller and window tried here, with no access entries,
// and is routed as the fetch command of the __shell_channel plugin.
TEST(CheckBridgeCall, ChannelDataCommandIsNeverRefused) {
    for (const auto& caller : {start_page, remote("https://example.com/"), remote("not a url")}) {
        for (const auto* window : {"main", "other"}) {
            const auto call = check_bridge_call(authority(), channel_data_command, "main", window, caller);
            ASSERT_TRUE(call.has_value());
            EXPECT_TRUE(call->access.empty());
            ASSERT_TRUE(call->plugin_command.has_value());
            EXPECT_EQ(call->plugin_command->plugin, "__shell_channel");
            EXPECT_EQ(call->plugin_command->command, "fetch");
        }
    }
}

// Without a manifest of its own the application's commands need no entry; plug-in commands still do.
TEST(CheckBridgeCall, AppCommandsNeedAccessOnlyWithTheirOwnManifest) {
    // A default ResolvedTables has empty tables; clearing app_has_own_manifest lets an unlisted
    // application command through even from window "other", while the plugin command still finds
    // no entry.
    ResolvedTables tables;
    tables.app_has_own_manifest = false;
    const CommandAuthority open{ManifestMap{}, std::move(tables)};
    const auto app_call = check_bridge_call(open, "anything", "main", "other", start_page);
    ASSERT_TRUE(app_call.has_value());
    EXPECT_FALSE(app_call->plugin_command.has_value());
    EXPECT_TRUE(app_call->access.empty());
    EXPECT_EQ(check_bridge_call(open, "plugin:window|title", "main", "main", start_page).error(),
              refusal("plugin:window|title"));
}

// A denied key has no access even when the allowed table lists it.
TEST(CheckBridgeCall, DeniedTableComesFirst) {
    // Both tables list desktop_ping with the same contexts, so the refusal can only come from the
    // denied table being checked first.
    ResolvedTables tables;
    tables.allowed_table.emplace("desktop_ping", build_caller_contexts());
    tables.denied_table.emplace("desktop_ping", build_caller_contexts());
    const CommandAuthority denying{ManifestMap{}, std::move(tables)};
    EXPECT_EQ(check_bridge_call(denying, "desktop_ping", "main", "main", start_page).error(), refusal("desktop_ping"));
}
