// The caller contexts every listed command gets, and the test of one entry against a caller.
#include "context/access_control.hpp"

#include "context/fatal.hpp"
#include "quorel/build_settings.hpp"

#include <algorithm>
#include <array>

namespace quorel::context {
namespace {

constexpr std::string_view window_label_main = "main";

LabelPattern compile_window_pattern() {
    return expect_parsed(LabelPattern::compile(window_label_main), "window pattern \"main\"");
}

void set_remote_page_pattern(CallerContext& entry, const std::string& text) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) fatal_parse_error("remote page pattern \"" + text + "\"", pattern.error());
    entry.origin.emplace<RemotePage>(std::move(*pattern), text);
}

// Loopback development servers, the production clinic origin and its www variant, then any
// subdomain of the maker's domain. The clinic origin is "https://" + host.
const std::array<std::string, 17>& remote_page_pattern_texts() {
    static const std::array<std::string, 17> texts = [] {
        const std::string clinic{build_settings::production_clinic};
        const auto host_start = clinic.find("://") + 3;
        const std::string clinic_www = clinic.substr(0, host_start) + "www." + clinic.substr(host_start);
        return std::array<std::string, 17>{
            "http://localhost:3000", "http://localhost:3000/*", "http://127.0.0.1:3000", "http://127.0.0.1:3000/*",
            "http://localhost:3001", "http://localhost:3001/*", "http://127.0.0.1:3001", "http://127.0.0.1:3001/*",
            "http://localhost:3002", "http://localhost:3002/*", "http://127.0.0.1:3002", "http://127.0.0.1:3002/*",
            clinic,                  clinic + "/*",             clinic_www,              clinic_www + "/*",
            "https://*." + std::string(build_settings::maker_domain) + "/*",
        };
    }();
    return texts;
}

// Built in place in the list: no whole-entry moves.
CallerContext& add_entry(std::vector<CallerContext>& entries) {
    CallerContext& entry = entries.emplace_back();
    entry.window_patterns.push_back(compile_window_pattern());
    return entry;
}

bool label_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const LabelPattern& pattern) { return pattern.matches(label); });
}

}  // namespace

std::vector<CallerContext> build_caller_contexts() {
    std::vector<CallerContext> entries;
    entries.reserve(18);
    add_entry(entries);  // local content
    for (const auto& text : remote_page_pattern_texts()) set_remote_page_pattern(add_entry(entries), text);
    return entries;
}

bool CallerContext::admits(LocalContent, std::string_view webview_label, std::string_view window_label) const {
    if (!std::holds_alternative<LocalContent>(origin)) return false;
    return label_matches(webview_patterns, webview_label) || label_matches(window_patterns, window_label);
}

bool CallerContext::admits(const ParsedUrl& page_url, std::string_view webview_label,
                           std::string_view window_label) const {
    const auto* remote = std::get_if<RemotePage>(&origin);
    if (remote == nullptr || remote->page_pattern == nullptr) return false;
    // Labels first: they are cheaper than the URL match.
    if (!label_matches(webview_patterns, webview_label) && !label_matches(window_patterns, window_label)) return false;
    return remote->page_pattern->matches(page_url);
}

}  // namespace quorel::context
