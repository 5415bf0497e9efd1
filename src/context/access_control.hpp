#pragma once
// Access-control tables of the script bridge and the authority that checks every call.
#include "context/label_pattern.hpp"
#include "context/url_pattern.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorel::context {

// ---- permission manifests -------------------------------------------------------------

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
    std::map<std::string, PermissionEntry> permissions;  // byte-wise key order
    std::map<std::string, DefaultSet> permission_sets;   // empty in every manifest
};

using ManifestMap = std::map<std::string, PermissionManifest>;  // byte-wise key order

ManifestMap build_permission_manifests();

// ---- caller contexts ------------------------------------------------------------------

struct LocalContent {};
struct RemotePage {
    std::shared_ptr<const UrlPattern> page_pattern;
    std::string pattern_text;
};

struct CallerContext {
    std::optional<std::uint64_t> scope_id;
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    std::variant<LocalContent, RemotePage> origin;
};

std::vector<CallerContext> build_caller_contexts();

// ---- allowed-command table ------------------------------------------------------------

using AllowedCommandTable = std::map<std::string, std::vector<CallerContext>>;

AllowedCommandTable build_allowed_command_table();

// ---- command authority ----------------------------------------------------------------

struct ResolvedTables {
    AllowedCommandTable allowed_table;
    AllowedCommandTable denied_table;
    std::map<std::uint64_t, std::string> command_scope_map;  // empty here
    std::map<std::string, std::string> global_scope_map;     // empty here
    bool app_has_own_manifest = true;
};

// Who made a bridge call: the shell's own content, or a remote page with its URL.
struct Caller {
    enum class Kind { local_content, remote_page } kind;
    std::string url;  // the remote page's URL; empty for local content
};

// The shell's internal channel-data command: never refused.
inline constexpr std::string_view channel_data_command = "plugin:__shell_channel|fetch";

class CommandAuthority {
public:
    CommandAuthority(ManifestMap manifests, ResolvedTables tables);

    // Entries of the command's list that admit the caller, in list order (copies); none = no access.
    std::optional<std::vector<CallerContext>> lookup_access(std::string_view command,
                                                            std::string_view webview_label,
                                                            std::string_view window_label,
                                                            const Caller& caller) const;
    bool app_has_own_manifest() const;
    const ManifestMap& manifests() const;
    const AllowedCommandTable& allowed_table() const;

private:
    ManifestMap manifest_map_;
    ResolvedTables tables_;
};

// The one check per bridge call: the kept entries, or the refusal text
// "Command " + command + " not allowed by ACL". The caller holds the authority's lock.
std::expected<std::vector<CallerContext>, std::string> check_bridge_call(const CommandAuthority& authority,
                                                                         std::string_view command,
                                                                         std::string_view webview_label,
                                                                         std::string_view window_label,
                                                                         const Caller& caller);

// Builds the manifests, the table and the authority, as the context build does.
CommandAuthority build_command_authority();

}  // namespace quorel::context
