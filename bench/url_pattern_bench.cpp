// URL and label pattern costs: parsing happens 1,615 times per context build, matching once
// per remote bridge call.
#include "context/label_pattern.hpp"
#include "context/url_pattern.hpp"

#include "quorel/build_settings.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using quorel::context::LabelPattern;
using quorel::context::parse_url;
using quorel::context::UrlPattern;

const std::string any_subdomain = "https://*." + std::string(quorel::build_settings::maker_domain) + "/*";
const std::string remote_url =
    "https://app." + std::string(quorel::build_settings::maker_domain) + "/patients/42?tab=visits#notes";

void parse_pattern(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto pattern = UrlPattern::parse(text);
        benchmark::DoNotOptimize(pattern);
    }
}

void BM_ParseAnySubdomainPattern(benchmark::State& state) { parse_pattern(state, any_subdomain); }
void BM_ParseLoopbackPattern(benchmark::State& state) { parse_pattern(state, "http://127.0.0.1:3002/*"); }
void BM_ParseClinicOriginPattern(benchmark::State& state) {
    parse_pattern(state, std::string(quorel::build_settings::production_clinic));
}
void BM_ParseRegexpPattern(benchmark::State& state) { parse_pattern(state, "https://example.com/:id(\\d+)"); }

void BM_ParseCallerUrl(benchmark::State& state) {
    for (auto _ : state) {
        auto url = parse_url(remote_url);
        benchmark::DoNotOptimize(url);
    }
}

// A remote check against the any-subdomain pattern, the caller URL's parse included.
void BM_MatchRemoteUrlAgainstAnySubdomain(benchmark::State& state) {
    const auto pattern = *UrlPattern::parse(any_subdomain);
    for (auto _ : state) {
        bool matched = pattern->matches(std::string_view(remote_url));
        benchmark::DoNotOptimize(matched);
    }
}

// Hostile patterns and input: each must settle within 10 ms.
// Modifiers stacked on a wildcard, "h" + 24 "*" + "ttp://x"; exponential for a backtracking matcher.
void BM_ParseStackedModifiers(benchmark::State& state) {
    parse_pattern(state, "h" + std::string(24, '*') + "ttp://x");
}
// The same up to the pattern length bound.
void BM_ParseStackedModifiersLongest(benchmark::State& state) {
    parse_pattern(state, "h" + std::string(8 * 1024 - 16, '*') + "ttp://x");
}

// A nested-quantifier regexp group against 2 KiB that it does not match: the bounded engine
// answers no match once its work bound is hit.
void BM_MatchNestedQuantifierGroup2KiB(benchmark::State& state) {
    const auto pattern = *UrlPattern::parse("https://x/((?:a+)+b)");
    const auto url = *parse_url("https://x/" + std::string(2048, 'a') + "!b");
    for (auto _ : state) {
        bool matched = pattern->matches(url);
        benchmark::DoNotOptimize(matched);
    }
}

void BM_CompileWindowLabel(benchmark::State& state) {
    for (auto _ : state) {
        auto pattern = LabelPattern::compile("main");
        benchmark::DoNotOptimize(pattern);
    }
}

void BM_MatchWindowLabel(benchmark::State& state) {
    const auto pattern = *LabelPattern::compile("main");
    for (auto _ : state) {
        bool matched = pattern.matches("main");
        benchmark::DoNotOptimize(matched);
    }
}

#define QUOREL_MEDIAN(bm) BENCHMARK(bm)->Repetitions(9)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true)
QUOREL_MEDIAN(BM_ParseAnySubdomainPattern);
QUOREL_MEDIAN(BM_ParseLoopbackPattern);
QUOREL_MEDIAN(BM_ParseClinicOriginPattern);
QUOREL_MEDIAN(BM_ParseRegexpPattern);
QUOREL_MEDIAN(BM_ParseCallerUrl);
QUOREL_MEDIAN(BM_MatchRemoteUrlAgainstAnySubdomain);
QUOREL_MEDIAN(BM_ParseStackedModifiers)->Unit(benchmark::kMicrosecond);
QUOREL_MEDIAN(BM_ParseStackedModifiersLongest)->Unit(benchmark::kMicrosecond);
QUOREL_MEDIAN(BM_MatchNestedQuantifierGroup2KiB)->Unit(benchmark::kMicrosecond);
QUOREL_MEDIAN(BM_CompileWindowLabel);
QUOREL_MEDIAN(BM_MatchWindowLabel);

}  // namespace

BENCHMARK_MAIN();
