/*
 * Names the nine core command families, builds the "not provided" text, and answers the app
 * family's read-only queries from the app's context.
 */
#include "shell/core_families.hpp"

#include <array>

namespace quorel::shell {

bool is_core_family(std::string_view name) {
    static constexpr std::array<std::string_view, 9> families = {
        "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
    // A linear, case-sensitive exact match over the nine names.
    for (auto family : families)
        if (family == name) return true;
    return false;
}

std::string not_provided_text(std::string_view command) {
    return std::string(command) + " is not provided by this shell";
}

bool handle_app_command(App& app, Invocation& invocation) {
    const auto& ctx = app.context();
    const std::string& command = invocation.command;
    if (command == "version") {
        // The package version is turned into text by context::to_string.
        invocation.reply.resolve(context::to_string(ctx.package.version));
    } else if (command == "name") {
        invocation.reply.resolve(ctx.package.name);
    } else if (command == "identifier") {
        invocation.reply.resolve(ctx.settings.app_identifier);
    } else if (command == "shell_version") {
        invocation.reply.resolve(std::string(shell_version));
    } else if (command == "bundle_type") {
        // A plain build, not an installed package.
        invocation.reply.resolve(nullptr);
    } else if (command == "register_listener" || command == "remove_listener") {
        // The desktop sends no application events of this kind; nothing to register.
        invocation.reply.resolve(nullptr);
    } else {
        // An unknown app command returns false, which run_plugin answers with "not provided".
        return false;
    }
    return true;
}

}  // namespace quorel::shell
