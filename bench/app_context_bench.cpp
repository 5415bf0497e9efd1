// The start-up cost of the application context, and of serving the start page once.
#include "context/app_context.hpp"
#include "context/embedded.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace quorel::context;

// Builds and destroys a whole application context from the embedded assets in every iteration, so
// the context's teardown is part of the figure.
void build_context(benchmark::State& state) {
    for (auto _ : state) {
        AppContext context = build_app_context(embedded_assets());
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(build_context)->Unit(benchmark::kMicrosecond);

// The provider is built once outside the loop, so only the lookup of the start page is timed.
void get_start_page(benchmark::State& state) {
    const AssetProvider provider(embedded_assets());
    for (auto _ : state) {
        auto page = provider.get("/index.html");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(get_start_page)->Unit(benchmark::kMicrosecond);

// Unlike get_start_page, each iteration also goes through serve_asset with the release policy and
// a fixed nonce.
void serve_start_page(benchmark::State& state) {
    const AssetProvider provider(embedded_assets());
    const std::string policy = release_security_policy();
    for (auto _ : state) {
        auto served = serve_asset(provider, policy, "index.html", "q2GZ1t0cJwWm8xYVb3dRkA==");
        benchmark::DoNotOptimize(served);
    }
}
BENCHMARK(serve_start_page)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
