// The job journal's cost per job on a real file (WAL, synchronous=FULL): committing an
// answer's job, giving it its printer, and finishing the delivery with its report queued.
// Each of the three commits waits for the disk, as a power cut demands.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "service/job_journal.hpp"

namespace {

void BM_JournalCommitsOneJob(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "kp_journal_bench";
    std::filesystem::remove_all(dir);
    std::vector<std::string> notes;
    auto journal = kp::JobJournal::open((dir / "journal.sqlite3").string(), notes);
    std::int64_t id = 0;
    for (auto _ : state) {
        nlohmann::json jobs = nlohmann::json::array(
            {{{"id", ++id}, {"payload_data", "Table 4"}, {"printer", {{"name", "Kitchen"}}}}});
        auto admitted = journal->admit(jobs, kp::now_utc());
        const auto seq = (*admitted)[0].seq;
        journal->route(seq, {"K1"});
        const auto open = journal->open_deliveries();
        kp::OutboxReport report;
        report.update = {{"status", "done"}};
        auto outbox =
            journal->finish(open.back().id, kp::DeliveryState::Printed, "", report, kp::now_utc());
        journal->report_acknowledged(*outbox);
    }
    journal.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalCommitsOneJob)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
