#include "context/settings.hpp"

#include "quorel/build_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorel::context {
namespace {

bool default_build_settings() {
    return build_settings::production_clinic == "https://clinic.quorel.com" &&
           build_settings::maker_domain == "quorel.com";
}

std::vector<std::string> directives(const std::string& policy) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < policy.size()) {
        const std::size_t end = policy.find(';', start);
        out.push_back(policy.substr(start, end - start));
        start = end + 1;
        if (start < policy.size()) {
            EXPECT_EQ(policy[start], ' ') << "directives are separated by one blank";
            ++start;
        }
    }
    return out;
}

std::vector<std::string> sources_of(const std::string& policy, const std::string& name) {
    for (const auto& directive : directives(policy)) {
        if (directive.starts_with(name + " ")) {
            std::vector<std::string> sources;
            std::size_t start = name.size() + 1;
            while (start <= directive.size()) {
                const std::size_t end = std::min(directive.find(' ', start), directive.size());
                sources.push_back(directive.substr(start, end - start));
                start = end + 1;
            }
            return sources;
        }
    }
    return {};
}

TEST(SecurityPolicies, ExactTextsWithDefaultSettings) {
    if (!default_build_settings()) GTEST_SKIP() << "built with other clinic or maker settings";
    const std::string release =
        "default-src 'self' https: data: blob:; "
        "frame-src 'self' https://clinic.quorel.com https://*.quorel.com https:; "
        "script-src 'self' 'unsafe-inline' 'unsafe-eval' https:; "
        "style-src 'self' 'unsafe-inline' https:; "
        "img-src 'self' data: https: blob:; "
        "font-src 'self' data: https:; "
        "connect-src 'self' ipc: http://ipc.localhost https: wss: ws: data: blob:;";
    const std::string development =
        "default-src 'self' http: https: data: blob:; "
        "frame-src 'self' http://localhost:3001 http://127.0.0.1:3001 https://clinic.quorel.com "
        "https://*.quorel.com http: https:; "
        "script-src 'self' 'unsafe-inline' 'unsafe-eval' http: https:; "
        "style-src 'self' 'unsafe-inline' http: https:; "
        "img-src 'self' data: http: https: blob:; "
        "font-src 'self' data: https:; "
        "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* https: wss: ws: data: "
        "blob:;";
    EXPECT_EQ(release_security_policy(), release);
    EXPECT_EQ(development_security_policy(), development);
    EXPECT_EQ(release_security_policy().size(), 346u);
    EXPECT_EQ(development_security_policy().size(), 458u);
}

TEST(SecurityPolicies, SevenDirectivesEachEndingInSemicolonWithoutTrailingBlank) {
    for (const std::string& policy : {release_security_policy(), development_security_policy()}) {
        SCOPED_TRACE(policy);
        EXPECT_TRUE(policy.ends_with(";"));
        const auto list = directives(policy);
        const std::vector<std::string> names = {"default-src", "frame-src", "script-src", "style-src",
                                                "img-src",     "font-src",  "connect-src"};
        ASSERT_EQ(list.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(list[i].starts_with(names[i] + " ")) << list[i];
    }
}

TEST(SecurityPolicies, ReleaseFramesOnlyOverHttpsDevelopmentAlsoLocalServer) {
    const std::string clinic(build_settings::production_clinic);
    const std::string makers = "https://*." + std::string(build_settings::maker_domain);

    const auto release = sources_of(release_security_policy(), "frame-src");
    EXPECT_EQ(release, (std::vector<std::string>{"'self'", clinic, makers, "https:"}));
    for (const auto& source : release) EXPECT_TRUE(source == "'self'" || source.starts_with("https:")) << source;

    const auto development = sources_of(development_security_policy(), "frame-src");
    EXPECT_EQ(development, (std::vector<std::string>{"'self'", "http://localhost:3001", "http://127.0.0.1:3001",
                                                     clinic, makers, "http:", "https:"}));
}

TEST(AppSettings, CarriesTheBuiltInValues) {
    const AppSettings settings = build_app_settings();
    EXPECT_EQ(settings.app_name, "Quorel ERP");
    EXPECT_EQ(settings.app_version, "1.0.2");
    EXPECT_EQ(settings.app_identifier, "com.quorel.erp");
    EXPECT_EQ(settings.page_directory, "../dist");
    EXPECT_FALSE(settings.dev_url.has_value());
    EXPECT_TRUE(settings.global_script_api);
    EXPECT_TRUE(settings.policy_additions);
    EXPECT_FALSE(settings.freeze_prototype);
    EXPECT_TRUE(settings.plugin_settings.empty());
    EXPECT_EQ(settings.security_policy, release_security_policy());
    EXPECT_EQ(settings.dev_security_policy, development_security_policy());
    EXPECT_EQ(settings.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.icns",
                                                               "icons/icon.ico"}));
}

TEST(AppSettings, OneCentredResizableMainWindowWithMinimumButNoMaximumSize) {
    const AppSettings settings = build_app_settings();
    ASSERT_EQ(settings.windows.size(), 1u);
    const WindowSettings& main = settings.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_TRUE(main.create);
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Quorel ERP");
    EXPECT_TRUE(main.center);
    EXPECT_FALSE(main.x.has_value());
    EXPECT_FALSE(main.y.has_value());
    EXPECT_EQ(main.width, 1440);
    EXPECT_EQ(main.height, 900);
    EXPECT_EQ(main.min_width, 1024);
    EXPECT_EQ(main.min_height, 700);
    EXPECT_FALSE(main.max_width.has_value());
    EXPECT_FALSE(main.max_height.has_value());
    EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
    EXPECT_TRUE(main.visible && main.decorations && main.focus && main.focusable && main.shadow);
    EXPECT_TRUE(main.drag_drop_enabled && main.allow_link_preview);
    EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent || main.always_on_top || main.skip_taskbar);
    EXPECT_FALSE(main.user_agent || main.devtools || main.theme || main.parent || main.proxy_url);
    EXPECT_EQ(main.title_bar_style, TitleBarStyle::plain);
    EXPECT_EQ(main.scroll_bar_style, ScrollBarStyle::plain);
}

TEST(PackageDetails, VersionIsParsedAndAuthorsIsEmptyText) {
    const PackageDetails package = build_package_details();
    EXPECT_EQ(package.name, "Quorel ERP");
    EXPECT_EQ(package.version, (SemVer{1, 0, 2, "", ""}));
    EXPECT_EQ(to_string(package.version), "1.0.2");
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.package_name, "quorel-erp");
    EXPECT_EQ(package.description, "Quorel ERP - \uD074\uB9AC\uB2C9 ERP \uB370\uC2A4\uD06C\uD0D1 \uC571");
    EXPECT_EQ(package.description.size(), 43u);
    std::size_t characters = 0;
    for (char byte : package.description) characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    EXPECT_EQ(characters, 27u);
}

}  // namespace
}  // namespace quorel::context
