// The built-in permission manifests: for each command family the commands of its default set
// (in their stored order) and the commands outside it; identifiers follow from the names.
#include "context/access_control.hpp"

#include <array>

namespace quorel::context {
namespace {

// Both command lists are words separated by single spaces, which for_each_word splits; an empty
// list yields no commands.
struct Family {
    std::string_view key;
    std::string_view default_commands;  // stored order
    std::string_view other_commands;
};

// Each family becomes its own manifest under its key. For example, core:event has four default
// commands and no others, so its manifest gets eight entries (an allow and a deny for each
// command) and a default set of four allow identifiers.
constexpr std::array<Family, 9> core_families{{
    {"core:app", "version name shell_version identifier bundle_type register_listener remove_listener",
     "app_hide app_show default_window_icon fetch_data_store_identifiers remove_data_store set_app_theme "
     "set_dock_visibility"},
    {"core:event", "listen unlisten emit emit_to", ""},
    {"core:image", "new from_bytes from_path rgba size", ""},
    {"core:menu",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
     "set_as_window_menu text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp "
     "set_as_help_menu_for_nsapp is_checked set_checked set_icon",
     ""},
    {"core:path", "resolve_directory resolve normalize join dirname extname basename is_absolute", ""},
    {"core:resources", "close", ""},
    {"core:tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
     "set_icon_as_template set_show_menu_on_left_click",
     ""},
    {"core:webview", "get_all_webviews webview_position webview_size internal_toggle_devtools",
     "clear_all_browsing_data create_webview create_webview_window print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size set_webview_zoom "
     "webview_close webview_hide webview_show"},
    {"core:window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
     "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable is_closable "
     "is_visible is_enabled title current_monitor primary_monitor monitor_from_point available_monitors "
     "cursor_position theme is_always_on_top internal_toggle_maximize",
     "center close create destroy hide maximize minimize request_user_attention set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable set_content_protected "
     "set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects "
     "set_enabled set_focus set_focusable set_fullscreen set_icon set_ignore_cursor_events set_max_size "
     "set_maximizable set_min_size set_minimizable set_overlay_icon set_position set_progress_bar set_resizable "
     "set_shadow set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
     "set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging "
     "toggle_maximize unmaximize unminimize"},
}};

// The families in the order the core default set names them.
constexpr std::string_view core_default_order =
    "core:path core:event core:window core:webview core:app core:image core:resources core:menu core:tray";

// Built like a core family: the default set holds only allow-open, and all five commands get both
// an allow and a deny entry.
constexpr Family shell_family{"shell", "open", "execute kill spawn stdin_write"};
// These commands get allow entries only: no deny entries and no default set.
constexpr std::string_view app_commands = "desktop_ping show_native_notification";

// Calls f with each piece between single spaces. For "a b", find returns 1, so f gets "a" and two
// bytes are dropped; then find returns npos, substr(0, npos) passes "b" and the loop ends. An
// empty input never calls f. A leading, trailing or doubled space would pass an empty word.
template <typename F>
void for_each_word(std::string_view words, F&& f) {
    while (!words.empty()) {
        const auto end = words.find(' ');
        f(words.substr(0, end));
        if (end == std::string_view::npos) break;
        words.remove_prefix(end + 1);
    }
}

// "allow-" or "deny-" and the command name with every "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view command) {
    // Replacing '_' with '-' keeps the length, so this reservation is exact.
    std::string id{prefix};
    id.reserve(prefix.size() + command.size());
    // For example, "deny-" with "set_app_theme" gives "deny-set-app-theme".
    for (char c : command) id.push_back(c == '_' ? '-' : c);
    return id;
}

enum class Grant { allow, deny };

// The entry's command list keeps the underscores; only the key and identifier use hyphens. With
// insert_or_assign, a command that appears twice replaces its earlier entry and does not add a
// second one.
void add_entry(PermissionManifest& manifest, Grant grant, std::string_view command) {
    auto id = permission_identifier(grant == Grant::allow ? "allow-" : "deny-", command);
    PermissionEntry entry{id, {}, {}};
    (grant == Grant::allow ? entry.allowed_commands : entry.denied_commands).emplace_back(command);
    manifest.permissions.insert_or_assign(std::move(id), std::move(entry));
}

// The default set lists allow identifiers in the stored order of the default commands, and every
// command from both lists gets an allow and a deny entry.
PermissionManifest family_manifest(const Family& family) {
    PermissionManifest manifest;
    DefaultSet defaults;
    for_each_word(family.default_commands,
                  [&](std::string_view command) { defaults.permissions.push_back(permission_identifier("allow-", command)); });
    manifest.default_set = std::move(defaults);
    const auto add_both = [&](std::string_view command) {
        add_entry(manifest, Grant::allow, command);
        add_entry(manifest, Grant::deny, command);
    };
    for_each_word(family.default_commands, add_both);
    for_each_word(family.other_commands, add_both);
    return manifest;
}

}  // namespace

// The map holds "__app-acl__", "core", the nine core families and "shell"; a repeated key would
// overwrite the earlier manifest.
ManifestMap build_permission_manifests() {
    ManifestMap map;

    PermissionManifest app;
    for_each_word(app_commands, [&](std::string_view command) { add_entry(app, Grant::allow, command); });
    map.insert_or_assign("__app-acl__", std::move(app));

    PermissionManifest core;
    DefaultSet core_defaults;
    // The "core" manifest has no entries, only a default set that names each family's default set,
    // for example "core:path:default" first.
    for_each_word(core_default_order,
                  [&](std::string_view family) { core_defaults.permissions.push_back(std::string(family) + ":default"); });
    core.default_set = std::move(core_defaults);
    map.insert_or_assign("core", std::move(core));

    for (const auto& family : core_families) map.insert_or_assign(std::string(family.key), family_manifest(family));
    map.insert_or_assign(std::string(shell_family.key), family_manifest(shell_family));
    return map;
}

}  // namespace quorel::context
