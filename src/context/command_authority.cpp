// The gate of the script bridge: which calls may go on, and the refusal text for the rest.
#include "context/access_control.hpp"

namespace quorel::context {

namespace {
constexpr std::string_view plugin_prefix = "plugin:";
}  // namespace

CommandAuthority::CommandAuthority(ManifestMap manifests, ResolvedTables tables)
    : manifest_map_(std::move(manifests)), tables_(std::move(tables)) {}

// Returns copies of the listed entries that admit this caller. It returns none when the command is
// denied, unlisted, or admitted by no entry, or when the caller's URL does not parse; callers
// cannot tell these cases apart.
std::optional<std::vector<CallerContext>> CommandAuthority::lookup_access(std::string_view command,
                                                                          std::string_view webview_label,
                                                                          std::string_view window_label,
                                                                          const Caller& caller) const {
    // A denied command stays refused even when the allowed table lists it.
    if (tables_.denied_table.contains(command)) return std::nullopt;
    const auto listed = tables_.allowed_table.find(command);
    if (listed == tables_.allowed_table.end()) return std::nullopt;

    const auto keep = [&](const ParsedUrl* page_url) -> std::optional<std::vector<CallerContext>> {
        std::vector<CallerContext> kept;
        for (const auto& entry : listed->second) {
            const bool admitted = page_url ? entry.admits(*page_url, webview_label, window_label)
                                           : entry.admits(LocalContent{}, webview_label, window_label);
            if (admitted) kept.push_back(entry);
        }
        if (kept.empty()) return std::nullopt;
        return kept;
    };
    // Local content is tested against each entry's label patterns, without any URL.
    if (caller.kind == Caller::Kind::local_content) return keep(nullptr);
    // One parse per check, not per entry; a URL that does not parse fits no entry.
    if (caller.parsed_url) return *caller.parsed_url ? keep(&**caller.parsed_url) : std::nullopt;
    // No parse result came with the caller, so its URL is parsed here, once for all entries.
    const auto parsed = parse_url(caller.url);
    return parsed ? keep(&*parsed) : std::nullopt;
}

std::expected<AdmittedCall, std::string> check_bridge_call(const CommandAuthority& authority,
                                                           std::string_view command,
                                                           std::string_view webview_label,
                                                           std::string_view window_label,
                                                           const Caller& caller) {
    auto access = authority.lookup_access(command, webview_label, window_label, caller);
    const bool is_plugin_command = command.starts_with(plugin_prefix);
    // Plugin commands always need access. Other commands need it only when the app has its own
    // manifest. channel_data_command is let through in either case, even without access.
    const bool must_have_access = is_plugin_command || authority.app_has_own_manifest();
    if (must_have_access && !access && command != channel_data_command) {
        std::string refusal = "Command ";
        refusal.append(command).append(" not allowed by ACL");
        return std::unexpected(std::move(refusal));
    }

    AdmittedCall call;
    if (is_plugin_command) {
        // "plugin:" name "|" command; parts after a further "|" are ignored.
        auto rest = command.substr(plugin_prefix.size());
        const auto bar = rest.find('|');
        // "plugin:shell|open" splits into "shell" and "open"; "plugin:a|b|c" gives "a" and "b";
        // "plugin:shell" has no '|' and keeps an empty command.
        PluginCommand split{std::string(rest.substr(0, bar)), {}};
        if (bar != std::string_view::npos) {
            rest.remove_prefix(bar + 1);
            split.command = std::string(rest.substr(0, rest.find('|')));
        }
        call.plugin_command = std::move(split);
    }
    if (access) call.access = std::move(*access);
    return call;
}

// Builds the same authority as build_app_context does: manifests plus the allowed table, with the
// denied table and scope maps left at their defaults.
CommandAuthority build_command_authority() {
    auto manifests = build_permission_manifests();
    ResolvedTables tables;
    tables.allowed_table = build_allowed_command_table();
    tables.app_has_own_manifest = true;
    return CommandAuthority(std::move(manifests), std::move(tables));
}

}  // namespace quorel::context
