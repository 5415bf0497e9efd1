/*
 * Checks that app_context_entry and build_app_context put together a complete AppContext from the
 * embedded asset record and built-in constants. The context holds one "main" window with the
 * release policy, the package version, an asset provider over the given record, an authority with
 * 91 allowed commands, the default window icon and the shell script bundles. Pointer comparisons
 * show that the asset bytes, icon pixels and script texts point into their built-in storage. The
 * death test shows expect_parsed aborting with its label and the parser's reason.
 */
#include "context/app_context.hpp"

#include "context/embedded.hpp"
#include "context/fatal.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace quorel::context {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AppContext, BuildsTheWholeRecordFromConstants) {
    const EmbeddedAssets record = embedded_assets();
    const AppContext context = app_context_entry(record);

    ASSERT_EQ(context.settings.windows.size(), 1u);
    EXPECT_EQ(context.settings.windows[0].label, "main");
    EXPECT_EQ(context.settings.security_policy, release_security_policy());
    EXPECT_EQ(to_string(context.package.version), "1.0.2");
    EXPECT_EQ(context.package.authors, "");

    // The provider works over the very record it was given.
    ASSERT_EQ(context.assets.iter().size(), 1u);
    // The data pointer is the same, so the provider hands out views into the record's stored
    // bytes.
    EXPECT_EQ(context.assets.iter()[0].stored.data(), record.assets[0].stored.data());
    EXPECT_TRUE(context.assets.get("/index.html").has_value());

    EXPECT_TRUE(context.authority.app_has_own_manifest());
    // 91 matches the key count pinned by the AllowedCommandTable tests, and no command is denied.
    EXPECT_EQ(context.authority.tables().allowed_table.size(), 91u);
    EXPECT_TRUE(context.authority.tables().denied_table.empty());
    // A start-page caller is local content with an empty URL; looking up "desktop_ping" for window
    // "main" and webview "main" grants access.
    const Caller start_page{Caller::Kind::local_content, ""};
    EXPECT_TRUE(context.authority.lookup_access("desktop_ping", "main", "main", start_page).has_value());
}

TEST(AppContext, DefaultWindowIconIsThe32By32RgbaOfTheIconsFolder) {
    const AppContext context = build_app_context(embedded_assets());
    ASSERT_TRUE(context.default_window_icon.has_value());
    const WindowIcon& icon = *context.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 bytes of RGBA = 4,096 bytes.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());  // referenced, not copied
    // The pixels equal the icons/32x32.rgba file in the source tree, byte for byte.
    const std::string file = read_file(test::source_dir / "icons" / "32x32.rgba");
    EXPECT_EQ(std::string(icon.rgba.begin(), icon.rgba.end()), file);
    // Each bundle icon path in the settings is relative to the source directory and must name an
    // existing file.
    for (const auto& path : context.settings.bundle_icons) {
        EXPECT_TRUE(std::filesystem::is_regular_file(test::source_dir / path)) << path;
    }
}

TEST(AppContext, GlobalScriptBundlesAreTheShellScriptsAsTheyAre) {
    const AppContext context = build_app_context(embedded_assets());
    const auto scripts = test::source_dir / "src" / "shell" / "scripts";
    EXPECT_EQ(context.global_script_bundles[0], read_file(scripts / "shell-api.js"));
    EXPECT_EQ(context.global_script_bundles[1], read_file(scripts / "shell-open.js"));
    // The data pointer matches global_script_bundles(), so the context refers to that storage.
    EXPECT_EQ(context.global_script_bundles[0].data(), global_script_bundles()[0].data());
    EXPECT_EQ(bridge_script(), read_file(scripts / "shell-bridge.js"));
}

TEST(AppContextDeathTest, BuiltInConstantThatFailsToParseAbortsWithTheParsersReason) {
    // "1.0" has no patch number, so parsing stops at the end of the text, position 3.
    // expect_parsed then aborts with the label, a fixed phrase and the parser's reason, joined as
    // shown.
    EXPECT_DEATH(expect_parsed(parse_semver("1.0"), "version text"),
                 "version text: expected parse result was an error: unexpected end of input after minor version "
                 "number, expected '.' at position 3");
}

}  // namespace
}  // namespace quorel::context
