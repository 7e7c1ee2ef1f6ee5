// A power cut under a batch: the till (the agent, in a child process) and its spooler go down
// together at many points of a batch of tickets to a printer, through a spooler of the
// benchmark's own with its default lazy save (DirtyCleanInterval 30 s), so it comes back without
// the batch's jobs. The agent then starts again on the same journal. The printer takes each
// ticket at once, or with KP_BENCH_PRINT_MS=N it prints each for N ms after its last byte and
// lets go of the connection only then, as a kitchen printer does (the spooler completes a job
// once the printer lets go).
// - BM_PowerCutUnderABatch: per run of cuts (the time column is the whole run), counters summed
//   over them: tickets, had (printed whole before the cut), twice_by_agent (a copy the agent
//   handed over again), twice_by_spooler (the spooler ran a job again by itself), of both
//   twice_printing_at_cut (the printer was still printing the ticket at the cut), lost (never
//   at the printer), failed (reported failed); and the window in which a cut prints a ticket
//   twice although the printer had finished it: from the printer having finished a ticket to
//   the journal holding its completion, over every ticket it finished before a cut
//   (window_median_ms, window_max_ms).
//   After the cut: the tickets the cut dropped (dropped: the spooler had taken them, the journal
//   had not heard them end, and the printer did not have them when the agent started again), the
//   time from the restarted agent's first poll until the first of them reached the printer
//   (again_min_ms, again_median_ms, again_max_ms, over the again_runs cuts where one did, of the
//   dropped_runs that dropped any), and the cuts where a newer ticket reached the printer before
//   a dropped one (newer_first_runs).
//   The newer tickets (kNewer, for the same printer, ids from first + kNewerOffset) are the
//   restarted agent's first poll's answer; the counters above count the batch's tickets alone.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_spooler.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "job_service/job_service.hpp"
#include "journal/job_journal.hpp"
#include "poll/print_agent.hpp"
#include "recording_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kTickets = 12;
// Tickets pulled after the cut, their ids above every batch's; the restarted agent alone polls
// with kAfterCutKey.
constexpr int kNewer = 3;
constexpr int kNewerOffset = 500000;
constexpr const char* kAfterCutKey = "after-cut";

// KP_BENCH_CUTS cuts (24 unless set).
int cuts() {
    const char* n = std::getenv("KP_BENCH_CUTS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 24;
}

// How long the printer prints each ticket after its last byte: KP_BENCH_PRINT_MS (0 unless set).
std::chrono::milliseconds print_time() {
    const char* n = std::getenv("KP_BENCH_PRINT_MS");
    return std::chrono::milliseconds(n && std::atoi(n) > 0 ? std::atoi(n) : 0);
}

kp::test::OwnSpooler& spooler() {
    return kp::bench::run_spooler();
}

// Tickets first..first+count-1 for "Bar", six digits each.
json batch(int first, int count) {
    json jobs = json::array();
    for (int id = first; id < first + count; ++id)
        jobs.push_back({{"id", id},
                        {"payload_data", "Ticket " + std::to_string(id)},
                        {"printer", {{"name", "Bar"}}}});
    return jobs;
}

using kp::bench::ids_in;

// When the journal (read as another program reads it) first held each ticket's completion:
// heard, or ended printed.
class HeardWatch {
  public:
    explicit HeardWatch(std::filesystem::path file) : file_(std::move(file)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                read();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~HeardWatch() {
        stop_ = true;
        thread_.join();
    }
    std::map<int, Clock::time_point> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

  private:
    void read() {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT j.id_key FROM deliveries d JOIN jobs j ON j.seq = "
                                   "d.job WHERE d.heard = 1 OR d.state = 2",
                                   -1, &st, nullptr) == SQLITE_OK) {
                const auto now = Clock::now();
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const auto* key = sqlite3_column_text(st, 0);
                    if (!key) continue;
                    std::lock_guard lock(mutex_);
                    heard_.try_emplace(std::atoi(reinterpret_cast<const char*>(key)), now);
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
    }
    std::filesystem::path file_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<int, Clock::time_point> heard_;
    std::thread thread_;
};

// The tickets that the journal (its file, read once the agent is gone) shows with the spooler,
// their end not heard; none without a journal. A busy file is read again: the watch may hold
// it a moment, recovering the journal of the agent that was cut.
std::set<int> with_the_spooler(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::set<int> out;
        int rc = SQLITE_OK;
        sqlite3* db = nullptr;
        if ((rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr)) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            sqlite3_stmt* st = nullptr;
            if ((rc = sqlite3_prepare_v2(db,
                                         "SELECT j.id_key FROM deliveries d JOIN jobs j ON j.seq "
                                         "= d.job WHERE d.state = 1 AND d.spool_job IS NOT NULL "
                                         "AND d.heard = 0",
                                         -1, &st, nullptr)) == SQLITE_OK) {
                while ((rc = sqlite3_step(st)) == SQLITE_ROW)
                    if (const auto* key = sqlite3_column_text(st, 0))
                        out.insert(std::atoi(reinterpret_cast<const char*>(key)));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return out;
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// Every document the printer printed, with when it finished.
class Printer {
  public:
    explicit Printer(int port) : printer_(port) {
        thread_ = std::thread([this] {
            while (!stop_) {
                std::string doc = printer_.receive(1s, print_time());
                if (doc == "<no connection>") continue;
                std::lock_guard lock(mutex_);
                for (int id : ids_in(doc)) got_.push_back({id, Clock::now()});
            }
        });
    }
    ~Printer() {
        stop_ = true;
        thread_.join();
    }
    struct Got {
        int id;
        Clock::time_point at;
    };
    std::vector<Got> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    kp::test::TcpPrinter printer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Got> got_;
    std::thread thread_;
};

// Lines naming a ticket that the agent hands over again.
class Said {
  public:
    std::set<int> again() {
        std::lock_guard lock(mutex_);
        return again_;
    }

  private:
    std::mutex mutex_;
    std::set<int> again_;
    kp::bench::AgentLines lines_{[this](std::string_view line) {
        if (line.find("prints again") == std::string_view::npos) return;
        std::lock_guard lock(mutex_);
        for (auto at = line.find("Job "); at != std::string_view::npos;
             at = line.find("Job ", at + 1))
            again_.insert(std::atoi(std::string(line.substr(at + 4, 6)).c_str()));
    }};
};

// The job service: the batch to the first poll, the newer tickets to the first poll with
// kAfterCutKey (after the batch, should that poll be the first), and nothing more.
struct Tickets {
    json batch;
    json newer;
    std::mutex mutex;
    bool batch_sent = false;
    bool newer_sent = false;

    kp::test::CannedResponse answer(const kp::test::RecordedRequest& r) {
        kp::test::CannedResponse out;
        if (r.method != "GET") return out;
        std::lock_guard lock(mutex);
        json jobs = json::array();
        if (!std::exchange(batch_sent, true)) jobs = batch;
        if (r.header(kp::kJobServiceKeyHeader) == kAfterCutKey && !std::exchange(newer_sent, true))
            for (const auto& job : newer) jobs.push_back(job);
        if (jobs.empty())
            out.status = 204;
        else
            out.body = jobs.dump();
        return out;
    }
};

void BM_PowerCutUnderABatch(benchmark::State& state) {
    if (!spooler().ok()) {
        state.SkipWithError("the benchmark's spooler did not start (is cupsd installed?)");
        return;
    }
    kp::test::TempDir home;
    kp::test::ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    kp::test::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
    std::mt19937 random(20261218);
    int first = 100001;
    for (auto _ : state) {
        double tickets = 0, had = 0, twice_agent = 0, twice_spooler = 0, twice_at_cut = 0, lost = 0,
               failed = 0;
        double dropped = 0, dropped_runs = 0, newer_first = 0;
        std::vector<double> windows, agains;
        for (int cut = 0; cut < cuts(); ++cut, first += kTickets) {
            const auto began = Clock::now();
            kp::test::SwitchedOffPrinterQueue bar("kp_bench_cut");
            if (!bar.ok()) {
                state.SkipWithError("the queue could not be made");
                return;
            }
            // Stopped once in order: the queue is on disk, the batch's jobs will not be.
            spooler().stop();
            spooler().start();
            kp::Config settings;
            settings.printerMappings = json{{"Bar", bar.name()}};
            settings.openDrawerAfterPrint = false;
            if (auto path = kp::config_file_path()) (void)kp::write_config_file(*path, settings);
            const auto journal = home.path() / ("journal-" + std::to_string(cut) + ".sqlite3");
            const int newer_from = first + kNewerOffset;
            auto tickets_served = std::make_shared<Tickets>();
            tickets_served->batch = batch(first, kTickets);
            tickets_served->newer = batch(newer_from, kNewer);
            kp::test::RecordingServer service([tickets_served](const kp::test::RecordedRequest& r) {
                return tickets_served->answer(r);
            });
            std::optional<Printer> printer(std::in_place, bar.port());
            // Forked before the watch starts: a thread that holds a lock as the child is made
            // leaves it held there for ever.
            const pid_t child = ::fork();
            if (child == 0) {
                std::vector<std::string> notes;
                kp::PrintAgent agent(kp::JobJournal::open(journal.string(), notes));
                for (;;) (void)agent.poll(service.url(), "k");
            }
            HeardWatch watch(journal);
            // The cut: after some of the batch reached the printer, and a moment more.
            const std::size_t after = std::uniform_int_distribution<int>(0, kTickets - 1)(random);
            const auto pause =
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 80)(random));
            const auto until = Clock::now() + 60s;
            while (printer->got().size() < after && Clock::now() < until)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(pause);
            const auto cut_at = Clock::now();
            ::kill(child, SIGKILL);
            spooler().stop(SIGKILL);
            ::waitpid(child, nullptr, 0);
            auto before = printer->got();
            // A ticket the printer finishes after the cut was still being printed at the cut.
            std::erase_if(before, [&](const Printer::Got& g) { return g.at > cut_at; });
            const auto heard = watch.heard();
            const auto with_spooler = with_the_spooler(journal);
            std::set<int> had_ids;
            for (const auto& g : before) had_ids.insert(g.id);
            had += static_cast<double>(had_ids.size());
            for (const auto& g : before)
                if (auto h = heard.find(g.id); h != heard.end())
                    windows.push_back(std::max(
                        0.0, std::chrono::duration<double, std::milli>(h->second - g.at).count()));

            // The power is back.
            spooler().start();
            Said said;
            auto report_id = [](const kp::test::RecordedRequest& r) {
                if (r.method != "PATCH") return 0;
                const auto at = r.target.find("/api/print-jobs/");
                return at == std::string::npos ? 0 : std::atoi(r.target.c_str() + at + 16);
            };
            // The distinct tickets from `from` on (count of them) that were reported.
            auto reported = [&](int from, int count) {
                std::set<int> ids;
                for (const auto& r : service.requests())
                    if (const int id = report_id(r); id >= from && id < from + count)
                        ids.insert(id);
                return ids.size();
            };
            // What the printer had when the agent started again; what came after is its doing.
            const std::size_t had_at_restart = printer->got().size();
            std::optional<Clock::time_point> first_poll;
            {
                std::vector<std::string> notes;
                kp::PrintAgent agent(kp::JobJournal::open(journal.string(), notes));
                const auto settle_by = Clock::now() + 90s;
                while ((reported(first, kTickets) < kTickets ||
                        reported(newer_from, kNewer) < kNewer) &&
                       Clock::now() < settle_by) {
                    if (!first_poll) first_poll = Clock::now();
                    (void)agent.poll(service.url(), kAfterCutKey);
                    (void)agent.reports_settled(10s);
                }
                agent.stop();
            }
            for (const auto& r : service.requests())
                if (const int id = report_id(r); id >= first && id < first + kTickets)
                    failed += r.body.find("\"failed\"") != std::string::npos;
            // A copy still on its way would come by now.
            std::this_thread::sleep_for(2s);
            const auto all = printer->got();
            printer.reset();
            std::map<int, int> copies;
            std::map<int, Clock::time_point> first_end;
            for (const auto& g : all) {
                ++copies[g.id];
                first_end.try_emplace(g.id, g.at);
            }
            const auto again = said.again();
            // The tickets the cut dropped, and where each first reached the printer after it.
            std::set<int> dropped_ids = with_spooler;
            for (std::size_t i = 0; i < had_at_restart; ++i) dropped_ids.erase(all[i].id);
            std::erase_if(dropped_ids,
                          [&](int id) { return id < first || id >= first + kTickets; });
            std::map<int, std::size_t> arrived;
            for (std::size_t i = had_at_restart; i < all.size(); ++i)
                arrived.try_emplace(all[i].id, i);
            std::optional<std::size_t> first_again, last_again, first_newer;
            for (int id : dropped_ids)
                if (auto a = arrived.find(id); a != arrived.end()) {
                    first_again = std::min(first_again.value_or(a->second), a->second);
                    last_again = std::max(last_again.value_or(a->second), a->second);
                }
            for (int id = newer_from; id < newer_from + kNewer; ++id)
                if (auto a = arrived.find(id); a != arrived.end())
                    first_newer = std::min(first_newer.value_or(a->second), a->second);
            dropped += static_cast<double>(dropped_ids.size());
            dropped_runs += !dropped_ids.empty();
            double again_ms = -1;
            if (first_again && first_poll) {
                again_ms =
                    std::chrono::duration<double, std::milli>(all[*first_again].at - *first_poll)
                        .count();
                agains.push_back(again_ms);
            }
            const bool newer_ahead = last_again && first_newer && *first_newer < *last_again;
            newer_first += newer_ahead;
            int cut_twice = 0, cut_lost = 0;
            for (int id = first; id < first + kTickets; ++id) {
                ++tickets;
                const int n = copies.contains(id) ? copies[id] : 0;
                cut_lost += n == 0;
                cut_twice += std::max(0, n - 1);
                if (n == 0) ++lost;
                if (n > 1) {
                    (again.contains(id) ? twice_agent : twice_spooler) += n - 1;
                    if (first_end[id] > cut_at) twice_at_cut += n - 1;
                }
            }
            std::fprintf(stderr,
                         "cut %d: had %zu, twice %d, lost %d, reported %zu, dropped %zu, first "
                         "again after %.0f ms, newer first %s, newer reported %zu, %.1f s\n",
                         cut, had_ids.size(), cut_twice, cut_lost, reported(first, kTickets),
                         dropped_ids.size(), again_ms, newer_ahead ? "yes" : "no",
                         reported(newer_from, kNewer),
                         std::chrono::duration<double>(Clock::now() - began).count());
        }
        std::sort(windows.begin(), windows.end());
        state.counters["tickets"] = tickets;
        state.counters["had"] = had;
        state.counters["twice_by_agent"] = twice_agent;
        state.counters["twice_by_spooler"] = twice_spooler;
        state.counters["twice_printing_at_cut"] = twice_at_cut;
        state.counters["lost"] = lost;
        state.counters["failed"] = failed;
        state.counters["window_median_ms"] = windows.empty() ? -1 : windows[windows.size() / 2];
        state.counters["window_max_ms"] = windows.empty() ? -1 : windows.back();
        std::sort(agains.begin(), agains.end());
        state.counters["dropped"] = dropped;
        state.counters["dropped_runs"] = dropped_runs;
        state.counters["again_runs"] = static_cast<double>(agains.size());
        state.counters["again_min_ms"] = agains.empty() ? -1 : agains.front();
        state.counters["again_median_ms"] = agains.empty() ? -1 : agains[agains.size() / 2];
        state.counters["again_max_ms"] = agains.empty() ? -1 : agains.back();
        state.counters["newer_first_runs"] = newer_first;
    }
}
BENCHMARK(BM_PowerCutUnderABatch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
