// The job poll reads config.json on every poll; these measure the record's text forms.
#include <benchmark/benchmark.h>

#include <string>

#include "core/config.hpp"

namespace {

// Builds a record with 20 mappings, of which the even-numbered ten (i % 2 == 0 for 0, 2, …, 18)
// are thermal, and one additional mapping, so a parse walks nested objects rather than only flat
// strings.
kp::Config typical() {
    kp::Config c;
    c.domainUrl = "https://pos.test";
    c.key = "";
    c.printerName = "POS80";
    nlohmann::json mappings = nlohmann::json::object();
    for (int i = 0; i < 20; ++i)
        mappings["Printer " + std::to_string(i)] = {{"printerName", "Local " + std::to_string(i)},
                                                    {"isThermal", i % 2 == 0}};
    c.printerMappings = mappings;
    c.additionalPrinterMappings = std::vector<kp::AdditionalPrinterMapping>{{"Kitchen", "Backup"}};
    c.openDrawerAfterPrint = true;
    c.drawerPin = false;
    c.deviceId = "6f1c2a8e-3b7d-4f55-9a0e-2c4d6b8f0a13";
    return c;
}

void BM_ParseConfigFile(benchmark::State& state) {
    // The text is written once, indented as on disk, and value() expects the plain record to
    // serialize; the bytes counter then credits its full length to each iteration.
    const std::string text = kp::config_to_json(typical(), kp::JsonLayout::Indented).value();
    for (auto _ : state) benchmark::DoNotOptimize(kp::parse_config_json(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseConfigFile);

// With a protected key: one key file read and one decryption per protected member.
void BM_ParseProtectedConfigFile(benchmark::State& state) {
    kp::Config c = typical();
    c.key = "0123456789abcdef0123456789abcdef";
    // Unlike the plain case, a failed write here is reported through SkipWithError with its
    // message rather than letting value() throw.
    const auto text = kp::config_to_json(c, kp::JsonLayout::Indented);
    if (!text) {
        state.SkipWithError(text.error().c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(kp::parse_config_json(*text));
}
BENCHMARK(BM_ParseProtectedConfigFile);

void BM_WriteConfigReply(benchmark::State& state) {
    const kp::Config c = typical();
    // Only the writer is timed: the record is built once, outside the loop.
    for (auto _ : state) benchmark::DoNotOptimize(kp::config_to_json(c, kp::JsonLayout::Compact));
}
BENCHMARK(BM_WriteConfigReply);

void BM_SkipDeepUnknownMember(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    // At depth 1,000,000 the text is "{\"x\":", a million '[' then a million ']', then two known
    // members, about 2 MB; the parser must get past the whole nested value before reaching them.
    const std::string text = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                             ",\"domainUrl\":\"a\",\"key\":\"b\"}";
    for (auto _ : state) benchmark::DoNotOptimize(kp::parse_config_json(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipDeepUnknownMember)->Arg(1'000'000);

}  // namespace
