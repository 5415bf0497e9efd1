// URL patterns: parsing any text ends (in time: the run's time-out) with a pattern or an
// error, and a pattern gives the same answer for a URL text and for its parsed form.
// Input: pattern, line feed, URL.
#include "check.hpp"
#include "context/url_pattern.hpp"

using namespace quorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [pattern_text, url_text] = fuzz::split_pair(fuzz::as_text(data, size));
    const auto pattern = context::UrlPattern::parse(pattern_text);
    if (!pattern) {
        fuzz::check(!pattern.error().empty(), "a refusal has a message");
        return 0;
    }
    for (std::size_t i = 0; i < context::url_component_count; ++i) (void)(*pattern)->component(static_cast<context::UrlComponent>(i));
    const bool matched = (*pattern)->matches(url_text);
    const auto url = context::parse_url(url_text);
    fuzz::check(url ? (*pattern)->matches(*url) == matched : !matched, "a URL text matches as its parsed form");
    return 0;
}
