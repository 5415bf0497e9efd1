/*
 * Assembles the application context from built-in constants: settings and package details, an
 * asset provider over the given embedded assets, and a command authority over the permission
 * manifests and the allowed-command table. app_context_entry only forwards to build_app_context.
 */
#include "context/app_context.hpp"

#include "context/embedded.hpp"

#include <utility>

namespace quorel::context {

AppContext build_app_context(EmbeddedAssets assets) {
    AppSettings settings = build_app_settings();
    AssetProvider provider(std::move(assets));
    PackageDetails package = build_package_details();

    ManifestMap manifests = build_permission_manifests();
    AllowedCommandTable allowed = build_allowed_command_table();
    // With no denied commands, lookup_access refuses only what is unlisted or admitted by no
    // entry. Setting app_has_own_manifest to true makes check_bridge_call demand access for
    // non-plugin commands too.
    CommandAuthority authority(std::move(manifests), ResolvedTables{.allowed_table = std::move(allowed),
                                                                    .denied_table = {},
                                                                    .command_scope_map = {},
                                                                    .global_scope_map = {},
                                                                    .app_has_own_manifest = true});

    return AppContext{
        .settings = std::move(settings),
        .package = std::move(package),
        .default_window_icon = default_window_icon(),
        .assets = std::move(provider),
        .authority = std::move(authority),
        .global_script_bundles = global_script_bundles(),
    };
}

AppContext app_context_entry(EmbeddedAssets assets) { return build_app_context(std::move(assets)); }

}  // namespace quorel::context
