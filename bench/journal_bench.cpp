// The job journal's cost on a real file (WAL, synchronous=FULL: every commit waits for the
// disk, as a power cut demands).
// - BM_JournalCommitPulledJob: committing one pulled job, before anything of it prints.
// - BM_JournalWritesOfAPoll/N: every write a poll of N jobs makes (commit, routing, the
//   spooler's job id, the finished delivery with its queued report, the acknowledgements and
//   the one wait for the disk before the reports go out);
//   the time per job is the counter.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "journal/job_journal.hpp"

namespace {

class BenchJournal {
  public:
    BenchJournal() {
        std::filesystem::remove_all(dir_);
        std::vector<std::string> notes;
        journal_ = kp::JobJournal::open((dir_ / "journal.sqlite3").string(), notes);
    }
    ~BenchJournal() {
        journal_.reset();
        std::filesystem::remove_all(dir_);
    }
    kp::JobJournal& operator*() { return *journal_; }
    kp::JobJournal* operator->() { return journal_.get(); }

  private:
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() / "kp_journal_bench";
    std::unique_ptr<kp::JobJournal> journal_;
};

nlohmann::json answer(std::int64_t& next_id, int jobs) {
    nlohmann::json out = nlohmann::json::array();
    for (int i = 0; i < jobs; ++i)
        out.push_back(
            {{"id", ++next_id}, {"payload_data", "Table 4"}, {"printer", {{"name", "Kitchen"}}}});
    return out;
}

void BM_JournalCommitPulledJob(benchmark::State& state) {
    BenchJournal journal;
    std::int64_t id = 0;
    for (auto _ : state) benchmark::DoNotOptimize(journal->admit(answer(id, 1), kp::now_utc()));
}
BENCHMARK(BM_JournalCommitPulledJob)->Unit(benchmark::kMicrosecond);

void BM_JournalWritesOfAPoll(benchmark::State& state) {
    BenchJournal journal;
    const int jobs = static_cast<int>(state.range(0));
    std::int64_t id = 0;
    int spool_job = 0;
    for (auto _ : state) {
        auto admitted = journal->admit(answer(id, jobs), kp::now_utc());
        kp::JobJournal::Routes routes;
        for (const auto& a : *admitted) routes.push_back({a.seq, {"K1"}});
        journal->route_all(routes);
        std::vector<std::int64_t> acknowledged;
        for (const auto& d : journal->open_deliveries()) {
            journal->set_printing(d.id, ++spool_job, 0);
            kp::JobJournal::Settlement ended;
            ended.ends.push_back(
                {d.id, kp::DeliveryState::Printed, "", std::nullopt, std::nullopt});
            ended.ends.back().report.emplace().update = {{"status", "done"}};
            auto settled = journal->settle(ended, kp::now_utc());
            acknowledged.push_back(settled->reports.at(0));
        }
        journal->reports_acknowledged(acknowledged);
        // The reports' sender waits for the disk once before they go out.
        journal->sync();
    }
    state.counters["per_job"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * jobs,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JournalWritesOfAPoll)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
