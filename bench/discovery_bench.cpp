// Printer discovery matches every kept service printer against the whole local list, and a
// connection test that was reported before costs one settings read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config_store.hpp"
#include "discovery/printer_discovery.hpp"
#include "usage/usage_report.hpp"

namespace {

// A large restaurant: 40 service printers, 30 local queues, most found only by the last pass.
void BM_SuggestLocalPrinters(benchmark::State& state) {
    std::vector<std::string> local;
    for (int i = 0; i < 30; ++i) local.push_back("Küche Station " + std::to_string(i));
    std::vector<nlohmann::json> printers;
    for (int i = 0; i < 40; ++i)
        printers.push_back({{"name", "station " + std::to_string(i)},
                            {"share_name", "share" + std::to_string(i)},
                            {"printing_choice", "directPrint"}});
    for (auto _ : state)
        for (const auto& p : printers)
            benchmark::DoNotOptimize(kp::suggest_local_printer(p, local));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * printers.size()));
}
BENCHMARK(BM_SuggestLocalPrinters);

// The marker already names the pair: no report, no write.
void BM_UsageReportAlreadySent(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "kp-bench-usage";
    std::filesystem::create_directories(dir);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const std::string path = (dir / "config.json").string();
    kp::Config c = kp::default_config();
    c.domainUrl = "https://pos.test";
    c.key = "0123456789abcdef0123456789abcdef";
    c.deviceId = "6f1c2a8e-3b7d-4f55-9a0e-2c4d6b8f0a13";
    c.clientSyncKey = kp::usage_marker(c.domainUrl, c.key);
    if (auto w = kp::write_config_file(path, c); !w) {
        state.SkipWithError(w.error().c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(kp::report_usage_once(c.domainUrl, c.key, path));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UsageReportAlreadySent);

}  // namespace
