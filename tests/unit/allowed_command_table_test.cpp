/*
 * Checks the table from build_allowed_command_table against the permission manifests and against
 * the caller contexts from build_caller_contexts. The table is built once and shared by every test
 * through table(). Iterating it must give its keys in byte order, and each key maps to a list that
 * holds the eighteen caller contexts once, or twice for the event plug-in's commands. describe
 * turns an entry into text so that positions and copies can be compared. The pattern tests compare
 * addresses to show which compiled patterns belong to one entry and which a copy shares.
 */
#include <gtest/gtest.h>

#include "context/access_control.hpp"
#include "quorel/build_settings.hpp"

#include <set>
#include <string>
#include <vector>

using namespace quorel::context;

namespace {

// A function-local static builds the table on first use only, so every test reads the same
// instance and the address checks in NoPatternIsShared all look at one build.
const AllowedCommandTable& table() {
    static const AllowedCommandTable built = build_allowed_command_table();
    return built;
}

const std::string clinic{quorel::build_settings::production_clinic};
const std::string clinic_host = clinic.substr(clinic.find("://") + 3);
const std::string maker_domain{quorel::build_settings::maker_domain};

// Keys of the event plug-in, whose lists hold every caller context twice.
bool is_event_key(const std::string& key) { return key.starts_with("plugin:event|"); }

// What an entry is made of, for comparing twins and positions.
std::string describe(const CallerContext& entry) {
    std::string text = entry.scope_id ? "scope " : "";
    for (const auto& pattern : entry.window_patterns) text += "window:" + pattern.text() + " ";
    for (const auto& pattern : entry.webview_patterns) text += "webview:" + pattern.text() + " ";
    if (const auto* remote = std::get_if<RemotePage>(&entry.origin)) return text + "remote:" + remote->pattern_text;
    return text + "local";
}

}  // namespace

// The keys are what the manifests' default sets grant: the application's own commands bare,
// the shell plug-in's default set, and the nine core family sets that the core set names.
TEST(AllowedCommandTable, KeysAgreeWithTheManifests) {
    // Rebuilds the expected keys without using the table. A std::set sorts them and drops
    // duplicates, so matching the table's iteration order against it also shows the table iterates
    // in sorted order with each key once.
    const auto manifests = build_permission_manifests();
    std::set<std::string> expected;
    for (const auto& [id, entry] : manifests.at("__app-acl__").permissions)
        for (const auto& command : entry.allowed_commands) expected.insert(command);
    const auto add_default_set = [&](const std::string& manifest_key, const std::string& plugin) {
        const auto& manifest = manifests.at(manifest_key);
        // Each reference in a default set names a permission of the same manifest, and that
        // permission's allowed commands are what the set grants.
        for (const auto& reference : manifest.default_set->permissions)
            for (const auto& command : manifest.permissions.at(reference).allowed_commands)
                expected.insert("plugin:" + plugin + "|" + command);
    };
    add_default_set("shell", "shell");
    for (const auto& reference : manifests.at("core").default_set->permissions) {
        // A core reference such as "core:window:default" gives the manifest key "core:window";
        // dropping "core:" gives the plug-in name "window", so its commands appear as
        // "plugin:window|...".
        const auto family_key = reference.substr(0, reference.rfind(":default"));
        add_default_set(family_key, family_key.substr(std::string("core:").size()));
    }

    std::vector<std::string> keys;
    for (const auto& [key, list] : table()) keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>(expected.begin(), expected.end()));
    // The ends are pinned: "desktop_ping" sorts first and "show_native_notification" last because
    // 'd' < 'p' < 's', and every "plugin:" key falls between them.
    ASSERT_EQ(keys.size(), 91u);
    EXPECT_EQ(keys[0], "desktop_ping");
    EXPECT_EQ(keys[1], "plugin:app|bundle_type");
    EXPECT_EQ(keys[89], "plugin:window|title");
    EXPECT_EQ(keys[90], "show_native_notification");
}

TEST(AllowedCommandTable, KeysInByteOrder) {
    // Each pair stays adjacent under a byte comparison but could be split by other orderings. '_'
    // (0x5F) sorts before lower-case letters, and a key sorts just before any longer key that it
    // is a prefix of.
    const std::pair<const char*, const char*> ordered[] = {
        {"plugin:menu|is_enabled", "plugin:menu|items"},
        {"plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp"},
        {"plugin:tray|set_icon", "plugin:tray|set_icon_as_template"},
        {"plugin:event|emit", "plugin:event|emit_to"},
        {"plugin:window|is_maximizable", "plugin:window|is_maximized"},
    };
    for (const auto& [first, second] : ordered) {
        SCOPED_TRACE(first);
        const auto a = table().find(first), b = table().find(second);
        ASSERT_NE(a, table().end());
        ASSERT_NE(b, table().end());
        // std::next(a) == b shows that no other key lies between the two.
        EXPECT_EQ(std::next(a), b);
    }
}

TEST(AllowedCommandTable, ListsHoldTheCallerContextsOnceOrTwice) {
    std::vector<std::string> expected{"window:main local"};
    for (const auto& [port, host] : std::vector<std::pair<std::string, std::string>>{
             {"3000", "localhost"}, {"3000", "127.0.0.1"}, {"3001", "localhost"},
             {"3001", "127.0.0.1"}, {"3002", "localhost"}, {"3002", "127.0.0.1"}}) {
        expected.push_back("window:main remote:http://" + host + ":" + port);
        expected.push_back("window:main remote:http://" + host + ":" + port + "/*");
    }
    const std::string www = "https://www." + clinic_host;
    for (const auto& text : {clinic, clinic + "/*", www, www + "/*", "https://*." + maker_domain + "/*"})
        expected.push_back("window:main remote:" + text);

    std::size_t event_keys = 0;
    for (const auto& [key, list] : table()) {
        SCOPED_TRACE(key);
        // An event key's list is the eighteen contexts twice over. i % 18 checks both copies
        // against the same sequence, and event_keys counts the keys that were doubled.
        const std::size_t copies = is_event_key(key) ? 2 : 1;
        event_keys += copies - 1;
        ASSERT_EQ(list.size(), 18 * copies);
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(describe(list[i]), expected[i % 18]) << i;
    }
    // With 91 keys, 87 lists of 18 and 4 lists of 36 give the 1,710 entries counted in
    // NoPatternIsShared.
    EXPECT_EQ(event_keys, 4u);
}

// Every entry compiles and parses its own patterns: 1,710 window patterns, 1,615 URL patterns.
TEST(AllowedCommandTable, NoPatternIsShared) {
    // Sets of addresses: a pattern shared between entries would be inserted once and leave the set
    // smaller than the entry count.
    std::set<const void*> url_patterns;
    std::set<const void*> label_patterns;
    std::size_t entries = 0;
    for (const auto& [key, list] : table()) {
        for (const auto& entry : list) {
            ++entries;
            // The first window pattern stands for the entry's window patterns; every expected
            // context names "main".
            label_patterns.insert(&entry.window_patterns.front());
            if (const auto* remote = std::get_if<RemotePage>(&entry.origin)) url_patterns.insert(remote->page_pattern.get());
        }
    }
    EXPECT_EQ(entries, 1710u);
    EXPECT_EQ(label_patterns.size(), 1710u);
    // 17 of every 18 contexts are remote, so 1,710 × 17 / 18 = 1,615 distinct compiled URL
    // patterns, one for each remote entry.
    EXPECT_EQ(url_patterns.size(), 1615u);
    // A null page_pattern would still count once in the set, so it is ruled out by a separate
    // check.
    EXPECT_FALSE(url_patterns.contains(nullptr));
}

TEST(CallerContexts, RemotePatternsCompileToTheirComponents) {
    struct Row {
        std::string protocol, hostname, port, pathname;
    };
    const std::string www_host = "www." + clinic_host;
    std::vector<Row> rows;
    for (const auto* port : {"3000", "3001", "3002"})
        for (const auto* host : {"localhost", "127.0.0.1"})
            for (const auto* path : {"*", "/*"}) rows.push_back({"http", host, port, path});
    for (const auto& host : {clinic_host, www_host})
        for (const auto* path : {"*", "/*"}) rows.push_back({"https", host, "", path});
    rows.push_back({"https", "*." + maker_domain, "", "/*"});

    const auto entries = build_caller_contexts();
    ASSERT_EQ(entries.size(), 18u);
    EXPECT_TRUE(std::holds_alternative<LocalContent>(entries[0].origin));
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // k + 1 skips entry 0, the local start page checked above.
        const auto& remote = std::get<RemotePage>(entries[k + 1].origin);
        SCOPED_TRACE(remote.pattern_text);
        const auto& pattern = *remote.page_pattern;
        EXPECT_EQ(pattern.component(UrlComponent::protocol), rows[k].protocol);
        EXPECT_EQ(pattern.component(UrlComponent::hostname), rows[k].hostname);
        EXPECT_EQ(pattern.component(UrlComponent::port), rows[k].port);
        EXPECT_EQ(pattern.component(UrlComponent::pathname), rows[k].pathname);
        // Search and hash are wildcards in every compiled pattern, since none of the pattern texts
        // names them.
        EXPECT_EQ(pattern.component(UrlComponent::search), "*");
        EXPECT_EQ(pattern.component(UrlComponent::hash), "*");
    }
}

// A copy of an entry shares its compiled URL pattern and keeps its own window patterns.
TEST(CallerContexts, CopiesShareTheUrlPattern) {
    const auto entries = build_caller_contexts();
    // Copying a CallerContext copies the shared pointer to the compiled URL pattern along with the
    // window pattern values.
    const CallerContext copy = entries[1];
    const auto& original = std::get<RemotePage>(entries[1].origin);
    EXPECT_EQ(std::get<RemotePage>(copy.origin).page_pattern, original.page_pattern);
    // Exactly two owners, entries[1] and copy, so nothing else holds this compiled pattern.
    EXPECT_EQ(original.page_pattern.use_count(), 2);
    EXPECT_EQ(copy.window_patterns.front().text(), "main");
}
