// Serving the embedded page: one perfect-hash lookup and a Brotli decompression per request.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "context/embedded_assets.hpp"

namespace {

using kp::context::embedded_page;

// Compares entries by plain_size with two lookups per comparison; on a tie max_element keeps the
// first key, so the choice is stable across runs.
std::string_view largest_key() {
    const auto& table = embedded_page();
    auto keys = table.keys();
    return *std::max_element(keys.begin(), keys.end(), [&](std::string_view a, std::string_view b) {
        return table.find(a)->plain_size < table.find(b)->plain_size;
    });
}

// Sums each entry's stored and plain sizes so the counters show the table's size before and after
// decompression alongside the timing.
void add_sizes(benchmark::State& state) {
    std::size_t stored = 0, plain = 0;
    for (auto key : embedded_page().keys()) {
        stored += embedded_page().find(key)->size;
        plain += embedded_page().find(key)->plain_size;
    }
    state.counters["files"] = static_cast<double>(embedded_page().size());
    state.counters["stored_bytes"] = static_cast<double>(stored);
    state.counters["plain_bytes"] = static_cast<double>(plain);
}

void BM_FindEveryKey(benchmark::State& state) {
    const auto keys = embedded_page().keys();
    for (auto _ : state)
        for (auto key : keys) benchmark::DoNotOptimize(embedded_page().find(key));
    // Items count one per lookup (iterations × key count), so the rate reads as lookups per
    // second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_FindEveryKey);

void BM_ServeIndex(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(kp::context::serve_page_path(embedded_page(), "/"));
    add_sizes(state);
}
BENCHMARK(BM_ServeIndex);

void BM_ServeLargestFile(benchmark::State& state) {
    const std::string key(largest_key());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto served = kp::context::serve_page_path(embedded_page(), key);
        // Keeps the size of the last result, or 0 when serving failed, so a failed serve reports
        // no throughput.
        bytes = served ? served->bytes.size() : 0;
        benchmark::DoNotOptimize(served);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    // The label names the served key in the output row.
    state.SetLabel(key);
}
BENCHMARK(BM_ServeLargestFile);

}  // namespace
