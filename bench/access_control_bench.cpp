// Cost of one bridge-call check and of building the access-control tables.
// Run: bench/access_control_bench (prints medians of 10 repetitions).
#include <benchmark/benchmark.h>

#include "context/access_control.hpp"
#include "quorel/build_settings.hpp"

using namespace quorel::context;

namespace {

const CommandAuthority& authority() {
    static const CommandAuthority built = build_command_authority();
    return built;
}

void check(benchmark::State& state, const Caller& caller) {
    const auto& gate = authority();
    for (auto _ : state) {
        auto call = check_bridge_call(gate, "plugin:window|title", "main", "main", caller);
        if (!call) state.SkipWithError("refused");
        benchmark::DoNotOptimize(call);
    }
}

void BM_CheckLocalContent(benchmark::State& state) { check(state, {Caller::Kind::local_content, ""}); }

// A subdomain that only the maker-domain pattern admits; the URL parse is part of the check.
void BM_CheckRemoteMatchingOnlyMakerDomain(benchmark::State& state) {
    check(state, {Caller::Kind::remote_page,
                  "https://portal." + std::string(quorel::build_settings::maker_domain) + "/patients?id=7#top"});
}

// The longest caller URL the check takes, 64 KiB of mostly empty path segments; the URL's
// parse is part of the check. Must stay within 100 µs.
void BM_CheckRemote64KiBOfEmptySegments(benchmark::State& state) {
    const std::string prefix = "http://localhost:3001";
    check(state, {Caller::Kind::remote_page, prefix + std::string(64 * 1024 - prefix.size(), '/')});
}

void BM_CheckRefusedUnknownCommand(benchmark::State& state) {
    const auto& gate = authority();
    const Caller caller{Caller::Kind::local_content, ""};
    for (auto _ : state) benchmark::DoNotOptimize(check_bridge_call(gate, "plugin:window|close", "main", "main", caller));
}

void BM_BuildPermissionManifests(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(build_permission_manifests());
}

void BM_BuildCallerContexts(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(build_caller_contexts());
}

// Manifests, the table with its 1,710 compiles and 1,615 parses, and the authority. The
// context lives as long as the process, so tearing the tables down is not timed.
void BM_BuildCommandAuthority(benchmark::State& state) {
    for (auto _ : state) {
        auto built = build_command_authority();
        benchmark::DoNotOptimize(built);
        state.PauseTiming();
        { const auto discarded = std::move(built); }
        state.ResumeTiming();
    }
}

}  // namespace

#define QUOREL_MEDIAN(bm) BENCHMARK(bm)->Repetitions(10)->ReportAggregatesOnly(true)
QUOREL_MEDIAN(BM_CheckLocalContent);
QUOREL_MEDIAN(BM_CheckRemoteMatchingOnlyMakerDomain);
QUOREL_MEDIAN(BM_CheckRemote64KiBOfEmptySegments)->Unit(benchmark::kMicrosecond);
QUOREL_MEDIAN(BM_CheckRefusedUnknownCommand);
QUOREL_MEDIAN(BM_BuildPermissionManifests);
QUOREL_MEDIAN(BM_BuildCallerContexts);
QUOREL_MEDIAN(BM_BuildCommandAuthority)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
