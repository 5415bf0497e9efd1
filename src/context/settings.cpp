/*
 * Builds the application's fixed configuration from compile-time constants: the settings record
 * with its one main window, a release and a development content-security policy, packaging values
 * and package details. Each policy is a list of directives that join_directives turns into one
 * string, and each policy's frame-src directive takes the clinic origin and a wildcard over the
 * maker domain from build_settings. build_package_details parses the version constant and passes
 * the result through expect_parsed. Its description and package name are views of constants in
 * this file.
 */
#include "context/settings.hpp"

#include "context/fatal.hpp"
#include "quorel/build_settings.hpp"

#include <initializer_list>

namespace quorel::context {
namespace {

constexpr std::string_view app_name = "Quorel ERP";
constexpr std::string_view app_version = "1.0.2";
constexpr std::string_view app_identifier = "com.quorel.erp";
constexpr std::string_view description = "Quorel ERP - 클리닉 ERP 데스크탑 앱";
constexpr std::string_view package_name = "quorel-erp";

// Directives joined as "a; b; c;" - each ends with ';', one blank between, none at the end.
std::string join_directives(std::initializer_list<std::string_view> directives) {
    std::string policy;
    policy.reserve(512);
    for (std::string_view directive : directives) {
        if (!policy.empty()) policy += ' ';
        policy += directive;
        policy += ';';
    }
    return policy;
}

// Gives an https-only wildcard over every subdomain of the maker domain.
std::string maker_subdomains() { return "https://*." + std::string(build_settings::maker_domain); }

}  // namespace

// The frame-src directive lists the page's own origin, the production clinic origin, the maker
// subdomains and any https origin; the other directives are fixed text.
std::string release_security_policy() {
    const std::string frame_src = "frame-src 'self' " + std::string(build_settings::production_clinic) + " " +
                                  maker_subdomains() + " https:";
    return join_directives({
        "default-src 'self' https: data: blob:",
        frame_src,
        "script-src 'self' 'unsafe-inline' 'unsafe-eval' https:",
        "style-src 'self' 'unsafe-inline' https:",
        "img-src 'self' data: https: blob:",
        "font-src 'self' data: https:",
        "connect-src 'self' ipc: http://ipc.localhost https: wss: ws: data: blob:",
    });
}

std::string development_security_policy() {
    const std::string frame_src = "frame-src 'self' http://localhost:3001 http://127.0.0.1:3001 " +
                                  std::string(build_settings::production_clinic) + " " + maker_subdomains() +
                                  " http: https:";
    return join_directives({
        "default-src 'self' http: https: data: blob:",
        frame_src,
        "script-src 'self' 'unsafe-inline' 'unsafe-eval' http: https:",
        "style-src 'self' 'unsafe-inline' http: https:",
        "img-src 'self' data: http: https: blob:",
        "font-src 'self' data: https:",
        "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* https: wss: ws: data: blob:",
    });
}

// Designated initializers must follow the declaration order of WindowSettings. Every field is
// written out, so this window does not depend on the header's defaults: a centred 1440x900 window
// that can shrink to 1024x700 and has no maximum size.
WindowSettings main_window_settings() {
    return WindowSettings{
        .label = "main",
        .create = true,
        .url = "index.html",
        .user_agent = std::nullopt,
        .drag_drop_enabled = true,
        .center = true,
        .x = std::nullopt,
        .y = std::nullopt,
        .width = 1440,
        .height = 900,
        .min_width = 1024,
        .min_height = 700,
        .max_width = std::nullopt,
        .max_height = std::nullopt,
        .prevent_overflow = std::nullopt,
        .resizable = true,
        .maximizable = true,
        .minimizable = true,
        .closable = true,
        .title = std::string(app_name),
        .fullscreen = false,
        .focus = true,
        .focusable = true,
        .transparent = false,
        .maximized = false,
        .visible = true,
        .decorations = true,
        .always_on_bottom = false,
        .always_on_top = false,
        .visible_on_all_workspaces = false,
        .content_protected = false,
        .skip_taskbar = false,
        .window_classname = std::nullopt,
        .theme = std::nullopt,
        .title_bar_style = TitleBarStyle::plain,
        .traffic_light_position = std::nullopt,
        .hidden_title = false,
        .accept_first_mouse = false,
        .tabbing_identifier = std::nullopt,
        .additional_browser_args = std::nullopt,
        .shadow = true,
        .window_effects = std::nullopt,
        .incognito = false,
        .parent = std::nullopt,
        .proxy_url = std::nullopt,
        .zoom_hotkeys_enabled = false,
        .browser_extensions_enabled = false,
        .use_https_scheme = false,
        .devtools = std::nullopt,
        .background_color = std::nullopt,
        .background_throttling = std::nullopt,
        .javascript_disabled = false,
        .allow_link_preview = true,
        .disable_input_accessory_view = false,
        .data_directory = std::nullopt,
        .data_store_identifier = std::nullopt,
        .scroll_bar_style = ScrollBarStyle::plain,
    };
}

// dev_url, tray_icon, plugin_settings, extra_response_headers and capabilities keep their empty
// defaults.
AppSettings build_app_settings() {
    AppSettings settings;
    settings.app_name = app_name;
    settings.app_version = app_version;
    settings.app_identifier = app_identifier;
    settings.windows.push_back(main_window_settings());
    settings.security_policy = release_security_policy();
    settings.dev_security_policy = development_security_policy();
    settings.global_script_api = true;
    settings.page_directory = "../dist";
    settings.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
    settings.packaging = PackagingSettings{
        .macos_minimum_system_version = "10.13",
        .ios_minimum_system_version = "14.0",
        .bundle_version = "1",
        .android_min_sdk_version = 24,
        .dmg_window_size = {660, 400},
        .dmg_app_position = {180, 170},
        .dmg_applications_folder_position = {480, 170},
    };
    settings.policy_additions = true;
    settings.freeze_prototype = false;
    return settings;
}

// The string views point at constexpr constants at namespace scope, which last for the whole
// program.
PackageDetails build_package_details() {
    PackageDetails package;
    package.name = app_name;
    {
        // The version is parsed from the same constant that build_app_settings stores as
        // app_version, so the two cannot disagree.
        const std::string version_text(app_version);
        package.version = expect_parsed(parse_semver(version_text), "version text");
    }
    package.authors = "";
    package.description = description;
    package.package_name = package_name;
    return package;
}

}  // namespace quorel::context
