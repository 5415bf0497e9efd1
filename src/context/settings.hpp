#pragma once
// The built-in configuration record: application settings, the one window, the two
// content-security policies, package details and the default window icon.
#include "context/semver.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::context {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

struct Color {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

enum class Theme { light, dark };
enum class TitleBarStyle { plain, transparent, overlay };
enum class ScrollBarStyle { plain, fluent_overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };

// The options of one window, in the order of the shell's window options.
// Absent options are ones the shell leaves at the platform's own behaviour.
struct WindowSettings {
    std::string label;
    bool create = false;
    std::string url;  // a page of the application itself, relative to its own origin
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = false;
    bool center = false;
    std::optional<double> x, y;
    double width = 0, height = 0;
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    std::optional<LogicalSize> prevent_overflow;  // margin kept free at the screen edges
    bool resizable = false, maximizable = false, minimizable = false, closable = false;
    std::string title;
    bool fullscreen = false;
    bool focus = false, focusable = false;
    bool transparent = false, maximized = false;
    bool visible = false, decorations = false;
    bool always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false;
    bool content_protected = false, skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<Theme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::plain;
    std::optional<LogicalPosition> traffic_light_position;
    bool hidden_title = false, accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = false;
    std::optional<std::vector<std::string>> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<Color> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = false;
    bool disable_input_accessory_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::plain;
};

// Values of the packaged bundle that nothing reads at run time.
struct PackagingSettings {
    std::string macos_minimum_system_version;
    std::string ios_minimum_system_version;
    std::string bundle_version;
    std::uint32_t android_min_sdk_version = 0;
    LogicalSize dmg_window_size;
    LogicalPosition dmg_app_position;
    LogicalPosition dmg_applications_folder_position;
};

struct AppSettings {
    std::string app_name;
    std::string app_version;
    std::string app_identifier;
    std::string page_directory;
    std::optional<std::string> dev_url;  // none: the window always shows the built-in page
    std::vector<WindowSettings> windows;
    std::string security_policy;
    std::string dev_security_policy;
    bool global_script_api = false;
    std::vector<std::string> bundle_icons;
    PackagingSettings packaging;
    std::map<std::string, std::string> plugin_settings;  // plug-in name -> its settings as JSON
    std::optional<std::string> tray_icon;
    std::map<std::string, std::string> extra_response_headers;
    std::vector<std::string> capabilities;
    bool policy_additions = false;  // add the page's script hashes and the shell's nonces
    bool freeze_prototype = false;
};

struct PackageDetails {
    std::string name;
    SemVer version;
    std::string authors;
    std::string_view description;  // constant data
    std::string_view package_name;  // constant data
};

// RGBA, four bytes a pixel, rows top to bottom; the pixels stay where they lie.
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;
};

// The policy sent with every page the shell serves, and the one for development.
std::string release_security_policy();
std::string development_security_policy();

WindowSettings main_window_settings();
AppSettings build_app_settings();
PackageDetails build_package_details();

}  // namespace quorel::context
