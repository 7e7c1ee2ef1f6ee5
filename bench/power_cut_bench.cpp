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
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_spooler.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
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

// Tickets first..first+kTickets-1 for "Bar", six digits each.
std::string batch(int first) {
    json jobs = json::array();
    for (int id = first; id < first + kTickets; ++id)
        jobs.push_back({{"id", id},
                        {"payload_data", "Ticket " + std::to_string(id)},
                        {"printer", {{"name", "Bar"}}}});
    return jobs.dump();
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

kp::test::CannedResponse serve_once(const std::shared_ptr<std::optional<std::string>>& answer,
                                    const std::shared_ptr<std::mutex>& mutex,
                                    const kp::test::RecordedRequest& r) {
    kp::test::CannedResponse out;
    if (r.method != "GET") return out;
    std::lock_guard lock(*mutex);
    if (*answer)
        out.body = std::exchange(*answer, std::nullopt).value();
    else
        out.status = 204;
    return out;
}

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
        std::vector<double> windows;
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
            kp::test::RecordingServer service(
                [answer = std::make_shared<std::optional<std::string>>(batch(first)),
                 mutex = std::make_shared<std::mutex>()](const kp::test::RecordedRequest& r) {
                    return serve_once(answer, mutex, r);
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
            auto reported = [&] {
                std::set<int> ids;
                for (const auto& r : service.requests())
                    if (r.method == "PATCH")
                        if (auto at = r.target.find("/api/print-jobs/"); at != std::string::npos)
                            ids.insert(std::atoi(r.target.c_str() + at + 16));
                return ids.size();
            };
            {
                std::vector<std::string> notes;
                kp::PrintAgent agent(kp::JobJournal::open(journal.string(), notes));
                const auto settle_by = Clock::now() + 90s;
                while (reported() < kTickets && Clock::now() < settle_by) {
                    (void)agent.poll(service.url(), "k");
                    (void)agent.reports_settled(10s);
                }
                agent.stop();
            }
            for (const auto& r : service.requests())
                failed += r.method == "PATCH" && r.body.find("\"failed\"") != std::string::npos;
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
            std::fprintf(stderr, "cut %d: had %zu, twice %d, lost %d, reported %zu, %.1f s\n", cut,
                         had_ids.size(), cut_twice, cut_lost, reported(),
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
    }
}
BENCHMARK(BM_PowerCutUnderABatch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
