// One raw transfer through the spooler: temp file, job creation, document, clean-up.
// Needs a queue: KP_BENCH_PRINTER=<queue> (on the spooler libcups picks, e.g. CUPS_SERVER).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "printer/print_transport.hpp"
#include "printer/test_documents.hpp"

namespace {

void quiet() {
    kp::set_stdout_sink_for_tests([](std::string_view) {});
}

void BM_PrintRawSampleTicket(benchmark::State& state) {
    const char* printer = std::getenv("KP_BENCH_PRINTER");
    if (!printer) {
        state.SkipWithError("set KP_BENCH_PRINTER to a queue");
        return;
    }
    quiet();
    const std::string doc = kp::sample_kot_ticket();
    for (auto _ : state) {
        auto sent = kp::print_raw(printer, doc);
        if (!sent) {
            state.SkipWithError(sent.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_PrintRawSampleTicket)->Unit(benchmark::kMillisecond);

void BM_BuildUnicodeSheet(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kp::unicode_test_document());
}
BENCHMARK(BM_BuildUnicodeSheet);

}  // namespace
