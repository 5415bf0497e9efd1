// The caller contexts every listed command gets, and the test of one entry against a caller.
#include "context/access_control.hpp"

#include "quorel/build_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace quorel::context {
namespace {

constexpr std::string_view window_label_main = "main";

// Built-in constants never fail to parse; if one did, the build is broken beyond recovery.
[[noreturn]] void fail_built_in(std::string_view what, std::string_view text, std::string_view diagnostic) {
    std::string message = "fatal: expected the built-in ";
    message.append(what).append(" \"").append(text).append("\" to parse, but it was an error: ");
    message.append(diagnostic).append("\n");
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

LabelPattern compile_window_pattern() {
    auto pattern = LabelPattern::compile(window_label_main);
    if (!pattern) fail_built_in("window pattern", window_label_main, pattern.error().to_string());
    return std::move(*pattern);
}

RemotePage parse_remote_page_pattern(std::string_view text) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) fail_built_in("remote page pattern", text, pattern.error());
    return RemotePage{std::move(*pattern), std::string(text)};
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

CallerContext entry_with(std::variant<LocalContent, RemotePage> origin) {
    CallerContext entry{std::nullopt, {}, {}, std::move(origin)};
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
    entries.push_back(entry_with(LocalContent{}));
    for (const auto& text : remote_page_pattern_texts()) entries.push_back(entry_with(parse_remote_page_pattern(text)));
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
