#include "context/url_pattern.hpp"

#include "quorel/build_settings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace {

using quorel::context::parse_url;
using quorel::context::ParsedUrl;
using quorel::context::UrlComponent;
using quorel::context::UrlPattern;
namespace settings = quorel::build_settings;

std::string clinic() { return std::string(settings::production_clinic); }
std::string clinic_host() { return clinic().substr(std::string_view("https://").size()); }
std::string www_clinic() { return "https://www." + clinic_host(); }

// The remote page patterns, numbered 1 to 17.
std::vector<std::string> remote_patterns() {
    return {"http://localhost:3000", "http://localhost:3000/*", "http://127.0.0.1:3000", "http://127.0.0.1:3000/*",
            "http://localhost:3001", "http://localhost:3001/*", "http://127.0.0.1:3001", "http://127.0.0.1:3001/*",
            "http://localhost:3002", "http://localhost:3002/*", "http://127.0.0.1:3002", "http://127.0.0.1:3002/*",
            clinic(),                clinic() + "/*",           www_clinic(),            www_clinic() + "/*",
            "https://*." + std::string(settings::maker_domain) + "/*"};
}

std::string upper(std::string s) {
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
}

std::shared_ptr<const UrlPattern> must_parse(const std::string& text) {
    auto pattern = UrlPattern::parse(text);
    EXPECT_TRUE(pattern) << text << ": " << (pattern ? "" : pattern.error());
    return pattern ? *pattern : nullptr;
}

using Components = std::array<std::string, 8>;  // protocol, username, password, hostname, port, pathname, search, hash

Components components_of(const UrlPattern& p) {
    Components out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = p.component(static_cast<UrlComponent>(i));
    return out;
}

TEST(UrlPattern, BuiltInPatternsCompileToTheirComponents) {
    const auto texts = remote_patterns();
    const std::string maker_host = "*." + std::string(settings::maker_domain);
    const std::vector<Components> expected = {
        {"http", "*", "*", "localhost", "3000", "*", "*", "*"},  {"http", "*", "*", "localhost", "3000", "/*", "*", "*"},
        {"http", "*", "*", "127.0.0.1", "3000", "*", "*", "*"},  {"http", "*", "*", "127.0.0.1", "3000", "/*", "*", "*"},
        {"http", "*", "*", "localhost", "3001", "*", "*", "*"},  {"http", "*", "*", "localhost", "3001", "/*", "*", "*"},
        {"http", "*", "*", "127.0.0.1", "3001", "*", "*", "*"},  {"http", "*", "*", "127.0.0.1", "3001", "/*", "*", "*"},
        {"http", "*", "*", "localhost", "3002", "*", "*", "*"},  {"http", "*", "*", "localhost", "3002", "/*", "*", "*"},
        {"http", "*", "*", "127.0.0.1", "3002", "*", "*", "*"},  {"http", "*", "*", "127.0.0.1", "3002", "/*", "*", "*"},
        {"https", "*", "*", clinic_host(), "", "*", "*", "*"},   {"https", "*", "*", clinic_host(), "", "/*", "*", "*"},
        {"https", "*", "*", "www." + clinic_host(), "", "*", "*", "*"},
        {"https", "*", "*", "www." + clinic_host(), "", "/*", "*", "*"},
        {"https", "*", "*", maker_host, "", "/*", "*", "*"},
    };
    ASSERT_EQ(texts.size(), 17u);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto pattern = must_parse(texts[i]);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(components_of(*pattern), expected[i]) << "pattern " << i + 1 << ": " << texts[i];
    }
}

TEST(UrlPattern, CallerUrlsMatchExactlyTheExpectedBuiltInPatterns) {
    std::vector<std::shared_ptr<const UrlPattern>> patterns;
    for (const auto& text : remote_patterns()) patterns.push_back(must_parse(text));
    const std::string host = clinic_host();
    const std::string maker(settings::maker_domain);
    struct Case {
        std::string url;
        std::set<int> matching;  // pattern numbers
    };
    const Case cases[] = {
        {"http://localhost:3000", {1, 2}},
        {"http://localhost:3001/any/path?query=1#fragment", {5, 6}},
        {"http://127.0.0.1:3002/", {11, 12}},
        {"http://LOCALHOST:3001/", {5, 6}},
        {"http://localhost:03001/", {5, 6}},
        {"http://2130706433:3000/", {3, 4}},  // 127.0.0.1 as one number
        {"http://0x7f.1:3000/", {3, 4}},
        {"http://localhost:3001/a/../../b/./c", {5, 6}},
        {"http://localhost:3003/", {}},
        {"https://localhost:3001/", {}},
        {"http://localhost/", {}},
        {"http://localhost:80/", {}},
        {"http://[::1]:3001/", {}},
        {"https://" + host + "/", {13, 14, 17}},
        {"https://" + host, {13, 14, 17}},
        {"https://" + host + ":443/patients?id=7#top", {13, 14, 17}},
        {"HTTPS://" + upper(host) + "/", {13, 14, 17}},
        {"  https://" + host + "/ ", {13, 14, 17}},
        {"https://www." + host + "/", {15, 16, 17}},
        {"https://a." + maker + "/", {17}},
        {"https://a.b.c." + maker + "/x", {17}},
        {"https://" + maker + "/", {}},
        {"http://" + host + "/", {}},
        {"https://" + host + ":8443/", {}},
        {"wss://" + host + "/", {}},
        {"https://" + host + ".evil.example/", {}},
        {"https://evil" + maker + "/", {}},
        {"https://" + host + "@evil.example/", {}},
        {"https://evil.example/#." + maker, {}},
        {"https://evil.example\\." + maker + "/", {}},
        {"https://" + host + "%2eevil.example/", {}},
        {"quorel://localhost/index.html", {}},
        {"not a url", {}},
    };
    for (const auto& c : cases) {
        std::set<int> matching;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            if (patterns[i]->matches(c.url)) matching.insert(static_cast<int>(i + 1));
        }
        EXPECT_EQ(matching, c.matching) << c.url;
    }
}

TEST(UrlPattern, PatternSyntaxMatchesAsTheStandardSays) {
    struct Case {
        const char* pattern;
        const char* url;
        bool expected;
    };
    const Case cases[] = {
        // named groups match one segment
        {"https://example.com/users/:id", "https://example.com/users/42", true},
        {"https://example.com/users/:id", "https://example.com/users/42/x", false},
        {"https://example.com/users/:id", "https://example.com/users/", false},
        // regexp groups
        {"https://example.com/:id(\\d+)", "https://example.com/123", true},
        {"https://example.com/:id(\\d+)", "https://example.com/12a", false},
        {"https://example.com/(a|b)/x", "https://example.com/b/x", true},
        // modifiers
        {"https://example.com/foo/:bar?", "https://example.com/foo", true},
        {"https://example.com/foo/:bar?", "https://example.com/foo/x", true},
        {"https://example.com/foo/:bar?", "https://example.com/foo/x/y", false},
        {"https://example.com/:a+", "https://example.com/x/y/z", true},
        {"https://example.com/x/:a*", "https://example.com/x", true},
        // wildcards
        {"https://example.com/files/*", "https://example.com/files/a/b", true},
        {"https://example.com/files/*", "https://example.com/file", false},
        {"https://example.com/*/end", "https://example.com/a/b/end", true},
        {"https://example.com/*/end", "https://example.com/end", false},
        {"https://example.com/:dir/*.txt", "https://example.com/d/a/b.txt", true},
        {"https://example.com/:dir/*.txt", "https://example.com/a.txt", false},
        // {} groups and the host
        {"https://{www.}?example.com/*", "https://example.com/x", true},
        {"https://{www.}?example.com/*", "https://www.example.com/x", true},
        {"https://{www.}?example.com/*", "https://m.example.com/x", false},
        {"https://:sub.example.com/*", "https://a.example.com/", true},
        {"https://:sub.example.com/*", "https://a.b.example.com/", false},
        {"https://*.example.com/*", "https://a.b.example.com/", true},
        {"https://*.example.com/*", "https://example.com/", false},
        // escapes
        {"https://example.com/a\\*b", "https://example.com/a*b", true},
        {"https://example.com/a\\*b", "https://example.com/axb", false},
        {"https://example.com/\\:id", "https://example.com/:id", true},
        // search and hash
        {"https://example.com/*\\?q=:v", "https://example.com/x?q=abc", true},
        {"https://example.com/*\\?q=:v", "https://example.com/x?r=abc", false},
        {"https://example.com/*#top", "https://example.com/a#top", true},
        {"https://example.com/*#top", "https://example.com/a#other", false},
        {"https://example.com/*#top", "https://example.com/a", false},
        // letter case: scheme and host fold, the path does not
        {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path", true},
        {"HTTPS://EXAMPLE.COM/Path", "https://example.com/path", false},
        // ports: an explicit default port is no port
        {"https://example.com:443/*", "https://example.com/", true},
        {"https://example.com:443/*", "https://example.com:443/", true},
        {"https://example.com/*", "https://example.com:444/", false},
        {"http://example.com:8080/*", "http://example.com:8080/", true},
        {"http://example.com:8080/*", "http://example.com/", false},
        {"http://example.com:08080/*", "http://example.com:8080/", true},
        {"http://localhost:*/*", "http://localhost:1234/", true},
        {"http://localhost:*/*", "http://localhost/", true},
        // dot-segments and percent-encoding
        {"https://example.com/a/../b", "https://example.com/x/../b", true},
        {"https://example.com/a/./b", "https://example.com/a/b", true},
        {"https://example.com/a b", "https://example.com/a%20b", true},
        {"https://example.com/caf\xC3\xA9", "https://example.com/caf%C3%A9", true},
        {"https://example.com/caf%C3%A9", "https://example.com/caf\xC3\xA9", true},
        {"https://example.com/%7e", "https://example.com/~", false},  // no decoding of unreserved characters
        // IPv6 hosts: colons are escaped in a pattern; the URL's address is canonicalised
        {"http://[\\:\\:1]:3001/*", "http://[::1]:3001/x", true},
        {"http://[\\:\\:1]:3001/*", "http://[0:0:0:0:0:0:0:1]:3001/", true},
        {"http://[\\:\\:1]:3001/*", "http://[::2]:3001/", false},
        // the app's own scheme: an opaque host, kept as written
        {"quorel://localhost/*", "quorel://localhost/index.html", true},
        {"quorel://localhost/*", "quorel://otherhost/index.html", false},
        {"quorel://localhost/*", "https://localhost/index.html", false},
        // credentials are part of the URL
        {"https://user@example.com/*", "https://user:secret@example.com/", true},
        {"https://user@example.com/*", "https://example.com/", false},
    };
    for (const auto& c : cases) {
        auto pattern = must_parse(c.pattern);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->matches(c.url), c.expected) << c.pattern << " vs " << c.url;
    }
}

TEST(UrlPattern, ComponentsKeepTheStandardPatternString) {
    struct Case {
        const char* pattern;
        UrlComponent component;
        const char* expected;
    };
    const Case cases[] = {
        {"https://example.com/users/:id", UrlComponent::pathname, "/users/:id"},
        {"https://example.com/:id(\\d+)", UrlComponent::pathname, "/:id(\\d+)"},
        {"https://example.com/foo/:bar?", UrlComponent::pathname, "/foo/:bar?"},
        {"https://{www.}?example.com", UrlComponent::hostname, "{www.}?example.com"},
        {"https://example.com/(foo)", UrlComponent::pathname, "/(foo)"},
        {"https://example.com/a b", UrlComponent::pathname, "/a%20b"},
        {"https://example.com/a/../b/./c", UrlComponent::pathname, "/b/c"},
        {"https://example.com/", UrlComponent::pathname, "*"},
        {"https://example.com/?", UrlComponent::search, "*"},
        {"https://example.com/*\\?a=1#", UrlComponent::search, "a=1"},
        {"https://example.com/*#", UrlComponent::hash, "*"},
        {"HTTP://Example.COM:80", UrlComponent::port, ""},
        {"HTTP://Example.COM:80", UrlComponent::hostname, "example.com"},
        {"HTTP://Example.COM:80", UrlComponent::protocol, "http"},
        {"http://0x7f.0.0.1:3000", UrlComponent::hostname, "127.0.0.1"},
        {"http{s}?://example.com", UrlComponent::protocol, "http{s}?"},
    };
    for (const auto& c : cases) {
        auto pattern = must_parse(c.pattern);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->component(c.component), c.expected) << c.pattern;
    }
}

// "((?:(?:...a...)))": legal nesting that would overflow a recursive regexp compiler.
std::string deeply_nested_regexp(int depth) {
    std::string s = "(";
    for (int i = 0; i < depth; ++i) s += "(?:";
    s += "a";
    s += std::string(static_cast<std::size_t>(depth) + 1, ')');
    return s;
}

TEST(UrlPattern, InvalidPatternsAreErrorsWithAReason) {
    struct Case {
        std::string pattern;
        const char* reason;  // part of the error text
    };
    const Case cases[] = {
        {"/relative/path", "no scheme"},
        {"example.com/*", "no scheme"},
        {"", "no scheme"},
        {"https://\xE4\xBE\x8B\xE3\x81\x88.jp/*", "non-ASCII host names are not supported"},
        {"https://xn--r8jz45g.jp/*", "IDNA"},
        {"https://exa mple.com/", "forbidden character"},
        {"https://ex%00ample.com/", "forbidden character"},
        {"https://example.com:99999/", "port out of range"},
        {"https://example.com:8o/", "invalid port"},
        {"https://example.com/(", "unbalanced regexp group"},
        {"https://example.com/*#(?a)", "must not start with '?'"},
        {"https://example.com/((a))", "non-capturing"},
        {"https://example.com/()", "empty regexp group"},
        {"https://example.com/:a/:a", "duplicate group name"},
        {"https://example.com/{a", "expected '}'"},
        {"https://example.com/a\\", "trailing backslash"},
        {"https://example.com/([a-)", "invalid regular expression"},
        {"https://example.com/:\xE2\x82\xAC", "missing group name"},  // U+20AC starts no identifier
        {"https://example.com/\xFF", "invalid UTF-8"},
        {"1http://example.com", "invalid protocol"},
        {"https://[::1]/", "pattern"},  // colons in an IPv6 pattern must be escaped
        {"https://[\\:\\:g]/", "IPv6"},
        {"https://example.com/" + std::string(1 << 20, 'a'), "longer than"},
        {"https://example.com/*#" + deeply_nested_regexp(200), "too deeply nested"},
        // regexp groups follow JavaScript's "u"-flag syntax
        {"https://example.com/(\\m)", "invalid escape"},
        {"https://example.com/(\\-)", "invalid escape"},
        {"https://example.com/(a{)", "lone {"},
        {"https://example.com/(.**)", "nothing to repeat"},
        {"https://example.com/(\\01)", "invalid decimal escape"},
        {"https://example.com/(\\2)", "non-existent"},
        {"https://example.com/(\\44444444444444444444)", "does not exist"},
    };
    for (const auto& c : cases) {
        auto pattern = UrlPattern::parse(c.pattern);
        ASSERT_FALSE(pattern) << c.pattern.substr(0, 80);
        EXPECT_NE(pattern.error().find(c.reason), std::string::npos) << c.pattern.substr(0, 80) << ": " << pattern.error();
    }
}

TEST(ParseUrl, CanonicalisesComponents) {
    struct Case {
        std::string url;
        Components expected;
    };
    const Case cases[] = {
        {"HTTPS://User:Pa ss@Example.COM:443/a/./b/../c/%7e?x y'#z w",
         {"https", "User", "Pa%20ss", "example.com", "", "/a/c/%7e", "x%20y%27", "z%20w"}},
        {"http://example.com:80", {"http", "", "", "example.com", "", "/", "", ""}},
        {"http://example.com:8080/?#", {"http", "", "", "example.com", "8080", "/", "", ""}},
        {"http://127.1:8080", {"http", "", "", "127.0.0.1", "8080", "/", "", ""}},
        {"http://[0:0:0:0:0:0:0:1]/", {"http", "", "", "[::1]", "", "/", "", ""}},
        {"http://[2001:DB8::1:0:0:1]/", {"http", "", "", "[2001:db8::1:0:0:1]", "", "/", "", ""}},
        {"http://[::ffff:192.168.0.1]/", {"http", "", "", "[::ffff:c0a8:1]", "", "/", "", ""}},
        {"http:\\\\example.com\\a\\b", {"http", "", "", "example.com", "", "/a/b", "", ""}},
        {"http://example.com/a/%2e%2E/b/.%2e", {"http", "", "", "example.com", "", "/", "", ""}},
        {"http://example.com/a?b?c#d#e", {"http", "", "", "example.com", "", "/a", "b?c", "d#e"}},
        {"quorel://localhost/index.html?x#y", {"quorel", "", "", "localhost", "", "/index.html", "x", "y"}},
        {"quorel://LocalHost", {"quorel", "", "", "LocalHost", "", "", "", ""}},
        {"quorel:opaque path", {"quorel", "", "", "", "", "opaque path", "", ""}},
        {"file:///tmp/a b", {"file", "", "", "", "", "/tmp/a%20b", "", ""}},
        {"file://localhost/tmp", {"file", "", "", "", "", "/tmp", "", ""}},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.url);
        ASSERT_TRUE(url) << c.url << ": " << url.error();
        EXPECT_EQ(url->components, c.expected) << c.url;
    }
}

TEST(ParseUrl, BadInputIsAnErrorValue) {
    const std::string cases[] = {
        "",
        "no scheme",
        "://example.com",
        "http://",
        "http://:80/",
        "http://user@/",
        "quorel://user@/",
        "quorel://:80/",
        "http://exa mple.com/",
        "http://example.com:65536/",
        "http://example.com:8o/",
        "http://[::1/",
        "http://[::1::2]/",
        "http://1.2.3.4.5/",
        "http://999.1.1.1/",
        "http://\xE4\xBE\x8B.jp/",
        std::string("http://a\0b.com/", 15),
        "http://a%00b.com/",
        "http://ex\tample.com/",
        "http://example.com/\n",
        "http://example.com/\x7f",
        "http://example.com/ab\x7f" "cdefghijklmnop",  // inside a run of eight plain bytes
        "http://example.com/ab\x1f" "cdefghijklmnop",
        "http://a.com/\xFF",
        "http://a.com/" + std::string(1 << 20, 'a'),
    };
    for (const auto& c : cases) {
        auto url = parse_url(c);
        EXPECT_FALSE(url) << c.substr(0, 80);
        if (url) continue;
        EXPECT_FALSE(url.error().empty());
    }
}

TEST(UrlPattern, HostileCallerUrlsNeverMatchAndNeverCrash) {
    auto any_subdomain = must_parse("https://*." + std::string(settings::maker_domain) + "/*");
    auto with_regexp = must_parse("https://example.com/:p([a-z/]*)");
    ASSERT_TRUE(any_subdomain && with_regexp);
    const std::string host = "https://a." + std::string(settings::maker_domain);
    const std::string cases[] = {
        host + "/" + std::string(1 << 20, 'a'),
        host + std::string("/\0\0", 3),
        host + "/\x01\x02\x7f",
        host + "/\xC3\x28",
        std::string(1 << 20, '\0'),
        host + "\r\n.evil.example/",
    };
    for (const auto& c : cases) EXPECT_FALSE(any_subdomain->matches(c)) << c.substr(0, 80);

    // Long input goes through the bounded engine like short input.
    EXPECT_TRUE(with_regexp->matches("https://example.com/" + std::string(1000, 'a')));
    EXPECT_TRUE(with_regexp->matches("https://example.com/" + std::string(60 * 1024, 'a')));
}

TEST(UrlPattern, GroupNamesAndRegexpGroupsFollowTheStandard) {
    struct Case {
        std::string pattern;
        std::string url;
        bool expected;
    };
    const Case cases[] = {
        // group names are JavaScript identifiers: ID_Start, then ID_Continue, '$', '_', ZWNJ, ZWJ
        {"https://example.com/:caf\xC3\xA9", "https://example.com/x", true},
        {"https://example.com/:\xE2\x84\x98", "https://example.com/x", true},        // U+2118
        {"https://example.com/:\xE3\x90\x80/b", "https://example.com/x/b", true},    // U+3400
        {"https://example.com/:a\xE2\x80\x8D" "1", "https://example.com/x", true},      // ZWJ inside a name
        {"https://example.com/:$_", "https://example.com/x/y", false},
        // look-behind, Unicode properties, named groups inside a regexp group
        {"https://example.com/a((?<=a)b)", "https://example.com/ab", true},
        {"https://example.com/a((?<!a)b)", "https://example.com/ab", false},
        {"https://example.com/(\\p{L}+)", "https://example.com/abc", true},
        {"https://example.com/(\\p{L}+)", "https://example.com/ab1", false},
        {"https://example.com/((?<x>a)\\k<x>)", "https://example.com/aa", true},
        // modifiers stacked on a wildcard: the standard accepts them, and they cost linear time
        {"h" + std::string(24, '*') + "ttp://x", "http://x/", true},
        {"h" + std::string(24, '*') + "ttp://x", "ftp://x/", false},
        {"https://x/" + std::string(4000, '*') + "z", "https://x/" + std::string(30000, 'y') + "z", true},
        {"https://x/{a*}*{a*}+:n*", "https://x/aaaa/b/c", true},
        {"https://x/{a*}*{a*}+:n*", "https://x/b", false},
        {"https://x/:a?/:b*/end", "https://x/end", true},
        {"https://x/:a?/:b*/end", "https://x/1/2/3/end", true},
        {"https://x/:a+.:b?", "https://x/a/b.c", true},
        {"https://x/:a+.:b?", "https://x/a/.c", false},
        // nested quantifiers against long input settle: matched, or no match once the bound is hit
        {"https://x/((?:a+)+b)", "https://x/aaab", true},
        {"https://x/((?:a+)+b)", "https://x/" + std::string(2048, 'a') + "!b", false},
        {"https://x/((?:a|aa)+$)", "https://x/" + std::string(2048, 'a') + "!", false},
    };
    for (const auto& c : cases) {
        auto pattern = must_parse(c.pattern);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->matches(c.url), c.expected) << c.pattern.substr(0, 80) << " vs " << c.url.substr(0, 80);
    }
    EXPECT_EQ(must_parse("https://example.com/:caf\xC3\xA9")->component(UrlComponent::pathname), "/:caf\xC3\xA9");
}

TEST(ParseUrl, LongPathsOfEmptySegmentsKeepEverySegment) {
    const std::string path(64 * 1024 - 32, '/');
    auto url = parse_url("http://localhost:3000" + path + "a/../b");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->components[5], path + "b");
}

}  // namespace
