// The allowed-command table: every command that web content may call, each with its callers.
#include "context/access_control.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace quorel::context {
namespace {

// The application's two commands, the link-opening command and every command of the nine
// core default sets, already resolved, in ascending byte order.
constexpr std::array<std::string_view, 91> allowed_command_keys{
    "desktop_ping",
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
    "show_native_notification",
};

// The event family's lists hold the caller contexts twice over.
constexpr std::string_view twice_listed_prefix = "plugin:event|";

}  // namespace

// Each key of allowed_command_keys gets its own list of caller contexts, so no two commands share
// a list. With the 18 entries that build_caller_contexts makes, a command such as
// "plugin:shell|open" gets 18 entries, and each of the four "plugin:event|" commands gets 36. The
// keys in the array are distinct; if one were repeated, insert_or_assign would keep the later list
// instead of failing.
AllowedCommandTable build_allowed_command_table() {
    AllowedCommandTable table;
    for (const auto key : allowed_command_keys) {
        // The list is built afresh for each key rather than built once and copied.
        // build_caller_contexts compiles its patterns on every call, and a built-in pattern that
        // fails to parse aborts the process here, while the table is being built.
        auto list = build_caller_contexts();
        // Only keys with the event prefix take this branch. The second list is appended whole, so
        // the same 18 entries follow the first 18 in the same order.
        if (key.starts_with(twice_listed_prefix)) {
            auto twins = build_caller_contexts();
            // Reserving first makes room for every moved entry in one allocation, so the move
            // below never reallocates part way.
            list.reserve(list.size() + twins.size());
            std::ranges::move(twins, std::back_inserter(list));
        }
        // The table owns its keys, so each view into the constant array is copied into a string.
        table.insert_or_assign(std::string(key), std::move(list));
    }
    return table;
}

}  // namespace quorel::context
