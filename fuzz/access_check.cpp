// The access check of bridge calls against a model of the allowed-command table: a call is
// admitted exactly when its command is a key of the table (or the internal channel-data
// command) and one of the key's entries admits the caller, with those entries kept in list
// order; a plug-in command is split at its bars; every refusal reads "Command … not allowed by ACL".
//
// Input: a flags byte (bit 0: local content; bit 1: take a table key, chosen by the next
// byte, and append the first line to it), then lines: command, web-view label, window label,
// page URL.
#include "check.hpp"
#include "context/access_control.hpp"

#include <vector>

using namespace quorel;

namespace {

struct Model {
    context::CommandAuthority authority = context::build_command_authority();
    std::vector<std::string> keys;
    Model() {
        for (const auto& [key, entries] : authority.tables().allowed_table) keys.push_back(key);
        fuzz::check(keys.size() == 91, "the table has its 91 keys");
    }
};

std::string_view next_line(std::string_view& rest) {
    auto [line, after] = fuzz::split_pair(rest);
    rest = after;
    return line;
}

}  // namespace

// Built before the first input, so its cost is not timed as part of one.
const Model* the_model = nullptr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    the_model = new Model;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Model& model = *the_model;
    if (size < 2) return 0;
    const bool local = (data[0] & 1) != 0;
    const bool from_table = (data[0] & 2) != 0;
    const std::string& key = model.keys[data[1] % model.keys.size()];
    std::string_view rest = fuzz::as_text(data + 2, size - 2);
    std::string command(next_line(rest));
    if (from_table) command = key + command;
    const std::string webview(next_line(rest)), window(next_line(rest));
    const context::Caller caller = local ? context::Caller{context::Caller::Kind::local_content, {}}
                                         : context::Caller{context::Caller::Kind::remote_page, std::string(rest)};

    const auto result = context::check_bridge_call(model.authority, command, webview, window, caller);

    // What the model admits, entry by entry.
    std::vector<const context::CallerContext*> admitting;
    const auto& table = model.authority.tables().allowed_table;
    if (const auto listed = table.find(command); listed != table.end()) {
        const auto url = local ? std::expected<context::ParsedUrl, std::string>() : context::parse_url(caller.url);
        for (const auto& entry : listed->second) {
            const bool admits = local ? entry.admits(context::LocalContent{}, webview, window)
                                      : url && entry.admits(*url, webview, window);
            if (admits) admitting.push_back(&entry);
        }
    }
    const bool channel = command == context::channel_data_command;

    if (!result) {
        fuzz::check(admitting.empty() && !channel, "refused only when nothing admits", command);
        fuzz::check(result.error() == "Command " + command + " not allowed by ACL", "the refusal text", result.error());
        return 0;
    }
    fuzz::check(!admitting.empty() || channel, "admitted only when a table entry admits", command);
    fuzz::check(result->access.size() == admitting.size(), "keeps exactly the admitting entries");
    for (std::size_t i = 0; i < admitting.size(); ++i) {
        const auto& kept = result->access[i];
        const auto& expected = *admitting[i];
        fuzz::check(kept.scope_id == expected.scope_id && kept.origin.index() == expected.origin.index() &&
                        kept.window_patterns.size() == expected.window_patterns.size(),
                    "kept entries in list order");
        if (const auto* remote = std::get_if<context::RemotePage>(&kept.origin))
            fuzz::check(remote->pattern_text == std::get<context::RemotePage>(expected.origin).pattern_text,
                        "kept entries in list order");
    }
    const std::string_view prefix = "plugin:";
    fuzz::check(result->plugin_command.has_value() == command.starts_with(prefix), "plug-in commands are split");
    if (result->plugin_command) {
        const std::string_view rest_of = std::string_view(command).substr(prefix.size());
        const auto bar = rest_of.find('|');
        fuzz::check(result->plugin_command->plugin == rest_of.substr(0, bar), "plug-in name before the bar");
        const std::string_view after = bar == std::string_view::npos ? std::string_view() : rest_of.substr(bar + 1);
        fuzz::check(result->plugin_command->command == after.substr(0, after.find('|')), "command after the bar");
    }
    return 0;
}
