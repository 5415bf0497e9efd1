// URL patterns: the stages live in url_pattern/ (tokenizer, constructor-string parser,
// pattern parser, canonicalisation, compiled components); this file puts them together.
#include "context/url_pattern.hpp"
#include "context/url_pattern/canonicalise.hpp"
#include "context/url_pattern/component.hpp"
#include "context/url_pattern/constructor_parser.hpp"
#include "context/url_pattern/url_parser.hpp"
#include "base/page_bounds.hpp"
#include "base/utf8.hpp"

namespace quorel::context {

using namespace url_pattern_impl;

namespace {

// Used only for error messages and indexed through index_of, so this order must match the order of
// the UrlComponent indices.
constexpr std::array<std::string_view, url_component_count> component_names{
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

}  // namespace

// Holds one compiled component per URL part, indexed with index_of.
struct UrlPattern::Compiled {
    std::array<Component, url_component_count> components;
};

// Parsing makes the pattern and its compiled form together: one allocation in place of two.
struct UrlPattern::Block {
    Compiled compiled;
    UrlPattern pattern{compiled};
};

UrlPattern::UrlPattern(const Compiled& compiled) : compiled_(&compiled) {}
UrlPattern::~UrlPattern() = default;

std::expected<std::shared_ptr<const UrlPattern>, std::string> UrlPattern::parse(std::string_view text) {
    // The length is checked before any other work, so oversized input costs no parsing.
    if (text.size() > bounds::max_url_pattern_bytes)
        return Error("URL pattern is longer than " + std::to_string(bounds::max_url_pattern_bytes) + " bytes");
    // ASCII (the usual case) is valid UTF-8: one cheap pass in place of decoding.
    unsigned char high_bits = 0;
    // The OR of all bytes has its high bit set only when some byte is 0x80 or above, and only then
    // is a full UTF-8 check run.
    for (const char c : text) high_bits |= static_cast<unsigned char>(c);
    if (high_bits >= 0x80 && !utf8::is_valid(text)) return Error("invalid URL pattern: invalid UTF-8");
    auto strings = parse_constructor_string(text);
    if (!strings) return Error("invalid URL pattern: " + strings.error());
    auto& s = *strings;
    const auto at = [&](UrlComponent c) -> std::optional<std::string_view>& { return s[index_of(c)]; };
    // There is no base URL to take a scheme from, so a pattern with no protocol is rejected.
    if (!at(UrlComponent::protocol)) return Error("invalid URL pattern: no scheme (a base URL would be required)");

    // Defaults of a pattern without a base URL.
    for (const auto c : {UrlComponent::search, UrlComponent::hash}) {
        if (!at(c) || at(c)->empty()) at(c) = "*";
    }
    if (!at(UrlComponent::pathname) || at(UrlComponent::pathname)->empty() || *at(UrlComponent::pathname) == "/")
        at(UrlComponent::pathname) = "*";
    for (auto& value : s) {
        if (!value) value = "*";
    }

    // Every member of Block has a class type that initialises itself, so default initialisation is
    // enough here.
    auto block = std::make_shared_for_overwrite<Block>();  // members initialise themselves; no zeroing first
    auto& out = block->compiled.components;
    // Compiles into the component's slot in out. An error comes back with the component's name in
    // front, for example "invalid URL pattern: hostname: ...".
    const auto compile = [&](UrlComponent c, Options options, Encoder encode) -> std::optional<std::string> {
        if (auto e = compile_component(*at(c), options, encode, out[index_of(c)]))
            return "invalid URL pattern: " + std::string(component_names[index_of(c)]) + ": " + *e;
        return std::nullopt;
    };

    // The protocol is compiled first because the choices for hostname and pathname below depend on
    // it.
    if (auto e = compile(UrlComponent::protocol, default_options, canonicalise_protocol)) return Error(*e);
    const Component& protocol = out[index_of(UrlComponent::protocol)];
    const SpecialScheme* literal_scheme =
        protocol.kind == Component::Kind::literal ? find_special(protocol.literal_text()) : nullptr;
    // A literal protocol matches a special scheme exactly when it is one: no second search.
    const bool special =
        protocol.kind == Component::Kind::literal ? literal_scheme != nullptr : component_matches_special_scheme(protocol);
    // An opaque host applies only to a literal protocol that is not special; a wildcard protocol
    // keeps the ordinary hostname treatment.
    const bool opaque_host = protocol.kind == Component::Kind::literal && !literal_scheme;

    const std::string_view hostname = *at(UrlComponent::hostname);
    // The IPv6 test comes before the opaque-host choice.
    const Encoder host_encoder = is_ipv6_hostname_pattern(hostname) ? canonicalise_ipv6_hostname
                                 : opaque_host                      ? canonicalise_opaque_hostname
                                                                    : canonicalise_hostname;
    if (auto e = compile(UrlComponent::username, default_options, canonicalise_userinfo)) return Error(*e);
    if (auto e = compile(UrlComponent::password, default_options, canonicalise_userinfo)) return Error(*e);
    if (auto e = compile(UrlComponent::hostname, hostname_options, host_encoder)) return Error(*e);
    if (auto e = compile(UrlComponent::port, default_options, canonicalise_port)) return Error(*e);
    // Special schemes, or protocol patterns that can match one, get pathname options and
    // canonicalisation; all others get the opaque pathname encoder.
    if (auto e = special ? compile(UrlComponent::pathname, pathname_options, canonicalise_pathname)
                         : compile(UrlComponent::pathname, default_options, canonicalise_opaque_pathname))
        return Error(*e);
    if (auto e = compile(UrlComponent::search, default_options, canonicalise_search)) return Error(*e);
    if (auto e = compile(UrlComponent::hash, default_options, canonicalise_hash)) return Error(*e);

    // An explicit default port is the same as none.
    Component& port = out[index_of(UrlComponent::port)];
    // Only a literal port in a pattern whose protocol is a literal special scheme is compared.
    // When it equals that scheme's default_port, clearing both strings makes component(port)
    // return empty text, just as if no port had been written.
    if (literal_scheme && port.kind == Component::Kind::literal && port.literal_text() == literal_scheme->default_port) {
        port.literal.clear();
        port.pattern_string.clear();
    }
    const UrlPattern* pattern = &block->pattern;
    // The aliasing constructor shares ownership of the whole block while pointing at the pattern
    // inside it.
    return std::shared_ptr<const UrlPattern>(std::move(block), pattern);
}

bool UrlPattern::matches(const ParsedUrl& url) const {
    // Cheapest and most selective first.
    static constexpr std::array order{UrlComponent::protocol, UrlComponent::port,     UrlComponent::hostname,
                                      UrlComponent::pathname, UrlComponent::username, UrlComponent::password,
                                      UrlComponent::search,   UrlComponent::hash};
    // all_of stops at the first component that fails, so the order above sets the cost of
    // rejecting a URL.
    return std::ranges::all_of(order, [&](UrlComponent c) { return compiled_->components[index_of(c)].matches(url[c]); });
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = parse_url(url);
    // A URL that parse_url cannot parse never matches.
    return parsed && matches(*parsed);
}

const std::string& UrlPattern::component(UrlComponent c) const {
    // Returns the compiled pattern text, which is empty for a port cleared as the default.
    return compiled_->components[index_of(c)].pattern_string;
}

}  // namespace quorel::context
