#pragma once
// Access-control tables of the script bridge and the authority that checks every call.
#include "context/label_pattern.hpp"
#include "context/url_pattern.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorel::context {

// ---- permission manifests -------------------------------------------------------------

// One permission: exactly one command, either allowed or denied.
struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

struct DefaultSet {
    std::string identifier = "default";
    std::string description;
    std::vector<std::string> permissions;  // stored order, never sorted
};

struct PermissionManifest {
    std::optional<DefaultSet> default_set;
    std::map<std::string, PermissionEntry, std::less<>> permissions;  // byte-wise key order
    std::map<std::string, DefaultSet, std::less<>> permission_sets;   // empty in every manifest
};

using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;  // byte-wise key order

ManifestMap build_permission_manifests();

// ---- caller contexts ------------------------------------------------------------------

struct LocalContent {};
struct RemotePage {
    std::shared_ptr<const UrlPattern> page_pattern;  // shared by copies of the entry
    std::string pattern_text;                        // exactly as written
};

// One place a command may be called from: an origin, and the windows or web views it may run in.
struct CallerContext {
    std::optional<std::uint64_t> scope_id;
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    std::variant<LocalContent, RemotePage> origin;

    // A local caller fits only the local-content entry, a remote page (by its parsed URL)
    // only a remote entry whose pattern matches it; either way a label pattern must match too.
    bool admits(LocalContent, std::string_view webview_label, std::string_view window_label) const;
    bool admits(const ParsedUrl& page_url, std::string_view webview_label, std::string_view window_label) const;
};

// The 18 entries every listed command gets: local content, then the 17 remote page patterns.
// Each call compiles and parses everything anew; a built-in pattern that fails is fatal.
std::vector<CallerContext> build_caller_contexts();

// ---- allowed-command table ------------------------------------------------------------

using AllowedCommandTable = std::map<std::string, std::vector<CallerContext>, std::less<>>;

AllowedCommandTable build_allowed_command_table();

// ---- command authority ----------------------------------------------------------------

// Values a command may use and those it may not, as JSON texts.
struct ResolvedScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct ResolvedTables {
    AllowedCommandTable allowed_table;
    AllowedCommandTable denied_table;                                   // empty here
    std::map<std::uint64_t, ResolvedScope> command_scope_map;           // empty here
    std::map<std::string, ResolvedScope, std::less<>> global_scope_map;  // empty here
    bool app_has_own_manifest = true;
};

// Who made a bridge call: the shell's own content, or a remote page with its URL.
// Default: a remote page without a URL, which nothing admits.
struct Caller {
    enum class Kind { local_content, remote_page } kind = Kind::remote_page;
    std::string url;  // the remote page's URL; empty for local content
    // The URL parsed by parse_url_once(), which the shell calls before it takes the authority's
    // lock, so that the lock is held for the look-up alone. Unset: the check parses it itself.
    std::optional<std::expected<ParsedUrl, std::string>> parsed_url = std::nullopt;

    void parse_url_once() {
        if (kind == Kind::remote_page && !parsed_url) parsed_url = parse_url(url);
    }
};

// The shell's internal channel-data command: never refused.
inline constexpr std::string_view channel_data_command = "plugin:__shell_channel|fetch";

class CommandAuthority {
public:
    CommandAuthority(ManifestMap manifests, ResolvedTables tables);

    // Entries of the command's list that admit the caller, in list order (copies); none = no access.
    // A remote caller's URL is parsed once; a URL that does not parse is admitted by nothing.
    std::optional<std::vector<CallerContext>> lookup_access(std::string_view command,
                                                            std::string_view webview_label,
                                                            std::string_view window_label,
                                                            const Caller& caller) const;
    bool app_has_own_manifest() const { return tables_.app_has_own_manifest; }
    const ManifestMap& manifests() const { return manifest_map_; }
    const ResolvedTables& tables() const { return tables_; }

private:
    ManifestMap manifest_map_;
    ResolvedTables tables_;
};

// A plug-in command split into the plug-in's name and the command's name.
struct PluginCommand {
    std::string plugin;
    std::string command;
};

// A call that may go on: to a plug-in, or (no plug-in) to the application's dispatcher.
struct AdmittedCall {
    std::optional<PluginCommand> plugin_command;
    std::vector<CallerContext> access;  // the kept entries, list order
};

// The one check per bridge call: the admitted call, or the refusal text
// "Command " + command + " not allowed by ACL". The caller holds the authority's lock.
std::expected<AdmittedCall, std::string> check_bridge_call(const CommandAuthority& authority,
                                                           std::string_view command,
                                                           std::string_view webview_label,
                                                           std::string_view window_label,
                                                           const Caller& caller);

// Builds the manifests, the table and the authority, as the context build does.
CommandAuthority build_command_authority();

}  // namespace quorel::context
