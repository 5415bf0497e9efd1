/*
 * Checks the permission manifest map returned by build_permission_manifests: its key order, the
 * allow and deny entry counts and default-set sizes per manifest, the rule that ties each entry id
 * to its single command, and a few named entries. The map is built once through a function-local
 * static and then only read by every test. Keys and entry ids are expected in byte order, while
 * the lists in default sets keep the order they were stored in.
 */
#include <gtest/gtest.h>

#include "context/access_control.hpp"

#include <string>
#include <vector>

using namespace quorel::context;

namespace {

const ManifestMap& manifests() {
    // Built on the first call and reused by later tests in the same process.
    static const ManifestMap map = build_permission_manifests();
    return map;
}

// Collects the keys in iteration order, so comparing the result with a list also checks the order.
std::vector<std::string> keys_of(const auto& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

// Turns a command name into the form used in ids, for example "emit_to" becomes "emit-to".
std::string kebab(std::string name) {
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

}  // namespace

TEST(PermissionManifests, KeysInByteOrder) {
    // "__app-acl__" comes first because '_' sorts before lowercase letters, and "core" comes
    // before "core:app" because it is a prefix of it.
    EXPECT_EQ(keys_of(manifests()),
              (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                        "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                        "shell"}));
}

TEST(PermissionManifests, CountsPerManifest) {
    struct Row {
        const char* key;
        std::size_t allow, deny;
        std::optional<std::size_t> default_set;
    };
    // core has no entries of its own but a default set of 9. __app-acl__ has two allow entries and
    // no default set.
    const Row rows[] = {
        {"__app-acl__", 2, 0, std::nullopt}, {"core", 0, 0, 9},         {"core:app", 14, 14, 7},
        {"core:event", 4, 4, 4},             {"core:image", 5, 5, 5},   {"core:menu", 22, 22, 22},
        {"core:path", 8, 8, 8},              {"core:resources", 1, 1, 1}, {"core:tray", 11, 11, 11},
        {"core:webview", 18, 18, 4},         {"core:window", 76, 76, 26}, {"shell", 5, 5, 1},
    };
    std::size_t total_allow = 0, total_deny = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const auto& manifest = manifests().at(row.key);
        std::size_t allow = 0, deny = 0;
        // An entry with an empty allowed list is counted as a deny entry.
        for (const auto& [id, entry] : manifest.permissions) (entry.allowed_commands.empty() ? deny : allow)++;
        EXPECT_EQ(allow, row.allow);
        EXPECT_EQ(deny, row.deny);
        total_allow += allow;
        total_deny += deny;
        // ASSERT ends this row early when the presence differs, so the default set is never read
        // when it is absent.
        ASSERT_EQ(manifest.default_set.has_value(), row.default_set.has_value());
        if (manifest.default_set) {
            EXPECT_EQ(manifest.default_set->permissions.size(), *row.default_set);
            EXPECT_EQ(manifest.default_set->identifier, "default");
            EXPECT_EQ(manifest.default_set->description, "");
        }
        EXPECT_TRUE(manifest.permission_sets.empty());
    }
    // These are the sums of the row counts, for example allow 2+0+14+4+5+22+8+1+11+18+76+5 = 166.
    EXPECT_EQ(total_allow, 166u);
    EXPECT_EQ(total_deny, 164u);
}

// One command per entry, named by its identifier; every family command has both twins;
// default sets name only allow entries of their own manifest.
TEST(PermissionManifests, EntriesFollowTheNamingRule) {
    for (const auto& [key, manifest] : manifests()) {
        SCOPED_TRACE(key);
        for (const auto& [id, entry] : manifest.permissions) {
            SCOPED_TRACE(id);
            EXPECT_EQ(entry.identifier, id);
            const bool allows = !entry.allowed_commands.empty();
            // Whichever list is non-empty is taken as the entry's command list, and the other list
            // must be empty.
            const auto& commands = allows ? entry.allowed_commands : entry.denied_commands;
            const auto& others = allows ? entry.denied_commands : entry.allowed_commands;
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_TRUE(others.empty());
            EXPECT_EQ(id, (allows ? "allow-" : "deny-") + kebab(commands[0]));
            // Commands use only lowercase letters and '_', so an id built by kebab names exactly
            // one command.
            EXPECT_EQ(commands[0].find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
            // __app-acl__ has no deny entries, so its entries have no twin to look for.
            if (key != "__app-acl__") {
                const auto twin = (allows ? "deny-" : "allow-") + kebab(commands[0]);
                EXPECT_TRUE(manifest.permissions.contains(twin)) << twin;
            }
        }
        // core is skipped because its default set names other manifests' default sets, such as
        // "core:path:default", not entries of its own.
        if (manifest.default_set && key != "core") {
            for (const auto& reference : manifest.default_set->permissions) {
                ASSERT_TRUE(manifest.permissions.contains(reference)) << reference;
                EXPECT_FALSE(manifest.permissions.at(reference).allowed_commands.empty()) << reference;
            }
        }
    }
}

TEST(PermissionManifests, WindowPermissionsAllowThenDenyInByteOrder) {
    const auto ids = keys_of(manifests().at("core:window").permissions);
    // 76 allow plus 76 deny entries. "allow-" sorts before "deny-", so indexes 0 to 75 are allows
    // and 76 to 151 are their deny twins in the same order.
    ASSERT_EQ(ids.size(), 152u);
    EXPECT_EQ(ids[0], "allow-available-monitors");
    EXPECT_EQ(ids[75], "allow-unminimize");
    EXPECT_EQ(ids[76], "deny-available-monitors");
    EXPECT_EQ(ids[151], "deny-unminimize");
}

TEST(PermissionManifests, DefaultSetsKeepTheirStoredOrder) {
    // Not sorted: the order matches how the sets were stored.
    EXPECT_EQ(manifests().at("core").default_set->permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(manifests().at("core:app").default_set->permissions,
              (std::vector<std::string>{"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                                        "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}));
    const auto& window = manifests().at("core:window").default_set->permissions;
    EXPECT_EQ(window.front(), "allow-get-all-windows");
    EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
    EXPECT_EQ(manifests().at("shell").default_set->permissions, std::vector<std::string>{"allow-open"});
}

TEST(PermissionManifests, SpecialManifestsAndNamedEntries) {
    const auto& app = manifests().at("__app-acl__");
    EXPECT_EQ(keys_of(app.permissions),
              (std::vector<std::string>{"allow-desktop-ping", "allow-show-native-notification"}));
    EXPECT_EQ(app.permissions.at("allow-show-native-notification").allowed_commands,
              std::vector<std::string>{"show_native_notification"});
    EXPECT_TRUE(manifests().at("core").permissions.empty());

    const auto& menu = manifests().at("core:menu").permissions;
    // The allow entry and its deny twin name the same command.
    EXPECT_EQ(menu.at("allow-set-as-windows-menu-for-nsapp").allowed_commands,
              std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
    EXPECT_EQ(menu.at("deny-set-as-windows-menu-for-nsapp").denied_commands,
              std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
    EXPECT_EQ(manifests().at("core:event").permissions.at("allow-emit-to").allowed_commands,
              std::vector<std::string>{"emit_to"});
}
