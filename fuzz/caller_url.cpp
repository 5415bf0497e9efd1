// Caller URLs: a parsed URL written back in its canonical form parses to the same components,
// and every refusal carries a message.
#include "check.hpp"
#include "context/url_pattern.hpp"

#include <algorithm>
#include <array>

using namespace quorel;
using context::UrlComponent;

namespace {

std::string canonical_text(const context::ParsedUrl& url) {
    static constexpr std::array<std::string_view, 6> special{"ftp", "file", "http", "https", "ws", "wss"};
    const std::string& protocol = url[UrlComponent::protocol];
    const std::string& host = url[UrlComponent::hostname];
    const std::string& path = url[UrlComponent::pathname];
    std::string out = protocol + ":";
    if (!host.empty() || std::ranges::find(special, protocol) != special.end()) {
        out += "//";
        const std::string& user = url[UrlComponent::username];
        const std::string& password = url[UrlComponent::password];
        if (!user.empty() || !password.empty()) {
            out += user;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (!url[UrlComponent::port].empty()) out += ":" + url[UrlComponent::port];
    } else if (path.starts_with("//")) {
        out += "/.";  // else the path's first segment would read as a host
    }
    out += path;
    if (!url[UrlComponent::search].empty()) out += "?" + url[UrlComponent::search];
    // Always a '#': an empty fragment reads as none, and it keeps trailing spaces of an opaque
    // path or of the query, which end-of-input trimming would take.
    out += "#" + url[UrlComponent::hash];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto url = context::parse_url(fuzz::as_text(data, size));
    if (!url) {
        fuzz::check(!url.error().empty(), "a refusal has a message");
        return 0;
    }
    const std::string text = canonical_text(*url);
    const auto again = context::parse_url(text);
    fuzz::check(again.has_value(), "canonical form parses", text + "\n" + (again ? "" : again.error()));
    for (std::size_t i = 0; i < context::url_component_count; ++i)
        fuzz::check(again->components[i] == url->components[i], "canonical form parses to the same components",
                    text + "\ncomponent " + std::to_string(i) + ": " + url->components[i] + " -> " + again->components[i]);
    return 0;
}
