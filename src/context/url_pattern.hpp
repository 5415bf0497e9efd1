#pragma once
// URL patterns after the URL Pattern standard (constructor-string form, no base URL),
// and the parsed form of a caller URL that they are matched against.
#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorel::context {

enum class UrlComponent { protocol, username, password, hostname, port, pathname, search, hash };
inline constexpr std::size_t url_component_count = 8;

// A caller URL, parsed once per check and canonicalised the way the matcher expects
// (lower-case scheme and special host, default port dropped, dot-segments resolved,
// percent-encoding). Missing parts are empty texts; an IPv6 host keeps its brackets.
struct ParsedUrl {
    std::array<std::string, url_component_count> components;
    const std::string& operator[](UrlComponent c) const { return components[static_cast<std::size_t>(c)]; }
};

// Errors carry a clear message; never a silent wrong match. Refused as well: URLs over
// 64 KiB, raw control characters, invalid UTF-8, and hosts that would need IDNA.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

class UrlPattern {
public:
    // The compiled form is shared by reference count: copies of an entry share it.
    // Patterns over 8 KiB are refused.
    static std::expected<std::shared_ptr<const UrlPattern>, std::string> parse(std::string_view constructor_string);

    bool matches(const ParsedUrl& url) const;
    bool matches(std::string_view url) const;  // parses the URL; an unparsable URL never matches

    // The pattern string of one component after compilation ("http", "*", "/*", "").
    const std::string& component(UrlComponent c) const;

    ~UrlPattern();
    UrlPattern(const UrlPattern&) = delete;
    UrlPattern& operator=(const UrlPattern&) = delete;

private:
    struct Compiled;  // defined in the implementation
    struct Block;     // a pattern and its compiled form in one allocation
    explicit UrlPattern(const Compiled& compiled);

    const Compiled* compiled_;
};

}  // namespace quorel::context
