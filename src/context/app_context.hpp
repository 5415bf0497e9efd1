#pragma once
// The application context: the whole built-in configuration, built once at start.
#include "context/access_control.hpp"
#include "context/assets.hpp"
#include "context/settings.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace quorel::context {

struct AppContext {
    AppSettings settings;
    PackageDetails package;
    std::optional<WindowIcon> default_window_icon;  // the tray icon comes from it
    AssetProvider assets;
    CommandAuthority authority;
    std::array<std::string_view, 2> global_script_bundles;  // shell script API, link-opening plug-in
};

// From constants alone; a built-in constant that fails to parse ends the process.
AppContext build_app_context(EmbeddedAssets assets);
AppContext app_context_entry(EmbeddedAssets assets);  // body of the context-creation thread

}  // namespace quorel::context
