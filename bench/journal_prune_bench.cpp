// Pruning a journal that holds months of history: 40,000 finished jobs (one delivery and its
// last report each), 35,000 of them older than the 7 days kept.
// - BM_JournalPrune35k: all 35,000 removed, in one call.
// - BM_JournalRoutingReasons5000: why 5,000 jobs of an unmapped printer wait, recorded job by
//   job, as a poll does for an answer that large.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "journal/job_journal.hpp"

namespace {

namespace fs = std::filesystem;

// Every benchmark here works in this one folder and removes it first, so no run sees a journal
// left by an earlier one.
const fs::path kDir = fs::temp_directory_path() / "kp_journal_prune_bench";

// Milliseconds since the epoch, the unit the jobs table keeps its arrived_ms and finished_ms in.
std::int64_t ms(kp::SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A journal file of the current schema filled with finished jobs.
std::string history(int total, int old) {
    fs::remove_all(kDir);
    const std::string path = (kDir / "journal.sqlite3").string();
    {
        // Opening the journal and letting it close at the end of this block leaves a file with the
        // journal's own tables, which the raw inserts below write into.
        std::vector<std::string> notes;
        auto journal = kp::JobJournal::open(path, notes);
    }
    // The rows go in through SQLite directly, inside one BEGIN/COMMIT, so 40,000 jobs cost one
    // commit rather than one each; return codes are not checked.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* job = nullptr;
    // ?3 fills both arrived_ms and finished_ms, so each job finished the moment it arrived; routed
    // is 1 for every row.
    sqlite3_prepare_v2(db,
                       "INSERT INTO jobs(id_key, job, arrived_ms, routed, finished_ms, report) "
                       "VALUES(?1, ?2, ?3, 1, ?3, ?4)",
                       -1, &job, nullptr);
    sqlite3_stmt* delivery = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO deliveries(job, printer, state, report) VALUES(?1, 'K1', 2, ?2)", -1,
        &delivery, nullptr);
    // With history(40000, 35000), ids 1 to 35,000 are stamped now minus 192 h, past the 7-day
    // cutoff the benchmarks prune with, and ids 35,001 to 40,000 now minus 1 h.
    const auto now = kp::now_utc();
    const std::string report = R"({"kind":0,"update":{"status":"done","printer":"K1"}})";
    for (int i = 1; i <= total; ++i) {
        const auto at = i <= old ? now - std::chrono::hours(24 * 8) : now - std::chrono::hours(1);
        const std::string text = nlohmann::json{
            {"id", i},
            {"payload_data", "Table " + std::to_string(i) + ": 2x soup for Jane"},
            {"printer",
             {{"name", "Kitchen"}}}}.dump();
        // SQLITE_TRANSIENT makes SQLite copy the text, since the to_string temporary is gone once
        // this statement ends.
        sqlite3_bind_text(job, 1, std::to_string(i).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(job, 3, ms(at));
        sqlite3_bind_text(job, 4, report.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(job);
        sqlite3_reset(job);
        // Each delivery points at the job row just inserted, through that row's rowid.
        sqlite3_bind_int64(delivery, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_text(delivery, 2, report.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(delivery);
        sqlite3_reset(delivery);
    }
    sqlite3_finalize(job);
    sqlite3_finalize(delivery);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
}

// The history is rebuilt and the journal reopened with timing paused, so only the one prune call
// is measured.
void BM_JournalPrune35k(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = history(40000, 35000);
        std::vector<std::string> notes;
        auto journal = kp::JobJournal::open(path, notes);
        state.ResumeTiming();
        benchmark::DoNotOptimize(journal->prune(kp::now_utc() - std::chrono::hours(24 * 7)));
    }
    fs::remove_all(kDir);
}
// One iteration, since each would rebuild 40,000 rows; real time, since most of the cost is file
// work.
BENCHMARK(BM_JournalPrune35k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JournalRoutingReasons5000(benchmark::State& state) {
    fs::remove_all(kDir);
    std::vector<std::string> notes;
    auto journal = kp::JobJournal::open((kDir / "journal.sqlite3").string(), notes);
    nlohmann::json jobs = nlohmann::json::array();
    for (int i = 1; i <= 5000; ++i)
        jobs.push_back({{"id", i}, {"payload_data", "x"}, {"printer", {{"name", "Nowhere"}}}});
    // All 5,000 jobs name the service printer "Nowhere", which this run's settings do not map.
    auto admitted = journal->admit(jobs, kp::now_utc());
    int round = 0;
    for (auto _ : state) {
        // The round number gives each round a text that differs from the round before.
        const std::string reason =
            "Empty mapping for API printer: Nowhere " + std::to_string(++round);
        // One set_routing_reason call per job, so each round makes 5,000 separate calls.
        for (const auto& a : *admitted) journal->set_routing_reason(a.seq, reason);
    }
    // The journal is closed before its folder is removed.
    journal.reset();
    fs::remove_all(kDir);
}
BENCHMARK(BM_JournalRoutingReasons5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifndef KP_BENCH_BEFORE
// - BM_JournalRoutingReasonsOnePoll5000: the same as the poll records them now, in one commit.
void BM_JournalRoutingReasonsOnePoll5000(benchmark::State& state) {
    fs::remove_all(kDir);
    std::vector<std::string> notes;
    auto journal = kp::JobJournal::open((kDir / "journal.sqlite3").string(), notes);
    nlohmann::json jobs = nlohmann::json::array();
    for (int i = 1; i <= 5000; ++i)
        jobs.push_back({{"id", i}, {"payload_data", "x"}, {"printer", {{"name", "Nowhere"}}}});
    auto admitted = journal->admit(jobs, kp::now_utc());
    int round = 0;
    for (auto _ : state) {
        kp::JobJournal::Reasons reasons;
        const std::string reason =
            "Empty mapping for API printer: Nowhere " + std::to_string(++round);
        // The same 5,000 reasons, gathered and handed over in a single set_routing_reasons call,
        // then synced.
        for (const auto& a : *admitted) reasons.emplace_back(a.seq, reason);
        journal->set_routing_reasons(reasons);
        journal->sync();
    }
    journal.reset();
    fs::remove_all(kDir);
}
BENCHMARK(BM_JournalRoutingReasonsOnePoll5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// - BM_JournalPruneStep: one step of the pruning beside the poll (the longest a poll can wait
//   for it), over the same history.
void BM_JournalPruneStep(benchmark::State& state) {
    // The history is built once, outside the loop; each iteration prunes one more step of it.
    const std::string path = history(40000, 35000);
    std::vector<std::string> notes;
    auto journal = kp::JobJournal::open(path, notes);
    for (auto _ : state) {
        auto removed = journal->prune_step(kp::now_utc() - std::chrono::hours(24 * 7), 200);
        // A step that fails or removes nothing ends the run with an error, rather than timing
        // steps that have nothing left to do.
        if (!removed || *removed == 0) {
            state.SkipWithError("history ran out");
            break;
        }
    }
    journal.reset();
    fs::remove_all(kDir);
}
// A fixed 150 steps at 200 each come to 30,000, which stays under the 35,000 old jobs.
BENCHMARK(BM_JournalPruneStep)->Iterations(150)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
