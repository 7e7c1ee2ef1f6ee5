// A printer coming back to a full spooler, through a spooler of the benchmark's own (MaxJobs 40,
// started with the tests' fixture; needs cupsd, not CUPS_SERVER) whose queue prints to a socket
// printer that is off. One answer brings 60 tickets: 40 go to the spooler, 20 are refused ("Too
// many active jobs.") and wait in the journal; the agent polls every 3 s as the page does.
// - BM_PrinterBackToAFullSpooler: from the printer coming back (a listener on its port) to all
//   60 tickets at the device (the time column) and to its first (first_s). once_each counts the
//   tickets that arrived exactly once, extra the copies beyond that; done and failed count the
//   tickets reported so; refused is 1 when the spooler refused some as full.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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

constexpr int kTickets = 60;
constexpr int kFirstId = 100001;  // six digits each: no ticket's text is inside another's

kp::test::OwnSpooler& spooler() {
    return kp::bench::run_spooler({"MaxJobs 40"});
}

// What the agent says, kept to see the spooler's refusal.
class Said {
  public:
    bool refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

  private:
    mutable std::mutex mutex_;
    bool refused_ = false;
    kp::bench::AgentLines lines_{[this](std::string_view line) {
        std::lock_guard lock(mutex_);
        if (line.find("Too many active jobs") != std::string_view::npos) refused_ = true;
    }};
};

// Serves the one answer of 60 tickets, then 204; every report is recorded.
std::function<kp::test::CannedResponse(const kp::test::RecordedRequest&)> one_answer() {
    json jobs = json::array();
    for (int id = kFirstId; id < kFirstId + kTickets; ++id)
        jobs.push_back({{"id", id},
                        {"payload_data", "Ticket " + std::to_string(id)},
                        {"printer", {{"name", "Bar"}}}});
    auto answer = std::make_shared<std::optional<std::string>>(jobs.dump());
    auto mutex = std::make_shared<std::mutex>();
    return [answer, mutex](const kp::test::RecordedRequest& r) {
        kp::test::CannedResponse out;
        if (r.method != "GET") return out;
        std::lock_guard lock(*mutex);
        if (*answer)
            out.body = std::exchange(*answer, std::nullopt).value();
        else
            out.status = 204;
        return out;
    };
}

using kp::bench::ids_in;

struct Reports {
    std::set<int> done;
    std::size_t failed = 0;
};

Reports reports_of(const kp::test::RecordingServer& service) {
    Reports out;
    for (const auto& r : service.requests()) {
        if (r.method != "PATCH") continue;
        const auto at = r.target.find("/api/print-jobs/");
        if (at == std::string::npos) continue;
        const int id = std::atoi(r.target.c_str() + at + 16);
        const auto body = json::parse(r.body, nullptr, false);
        const std::string status = body.is_object() ? body.value("status", "") : "";
        if (status == "done") out.done.insert(id);
        if (status == "failed") ++out.failed;
    }
    return out;
}

void BM_PrinterBackToAFullSpooler(benchmark::State& state) {
    if (!spooler().ok()) {
        state.SkipWithError("the benchmark's spooler did not start (is cupsd installed?)");
        return;
    }
    kp::test::TempDir home;
    kp::test::ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    kp::test::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
    Said said;
    kp::test::SwitchedOffPrinterQueue bar("kp_bench_full");
    if (!bar.ok()) {
        state.SkipWithError("the queue could not be made");
        return;
    }
    kp::Config settings;
    settings.printerMappings = json{{"Bar", bar.name()}};
    settings.openDrawerAfterPrint = false;
    if (auto path = kp::config_file_path()) (void)kp::write_config_file(*path, settings);

    for (auto _ : state) {
        kp::test::RecordingServer service(one_answer());
        std::vector<std::string> notes;
        kp::PrintAgent agent(
            kp::JobJournal::open((home.path() / "journal.sqlite3").string(), notes));
        std::atomic<bool> stop{false};
        // The page's rhythm: a poll every 3 s.
        std::thread polls([&] {
            while (!stop) {
                const auto next = Clock::now() + 3s;
                (void)agent.poll(service.url(), "k");
                while (!stop && Clock::now() < next) std::this_thread::sleep_for(20ms);
            }
        });
        // Until the spooler is full and refuses the rest; then the printer stays off a while.
        const auto full_by = Clock::now() + 60s;
        while (Clock::now() < full_by && !said.refused()) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(15s);

        const auto back = Clock::now();
        kp::test::TcpPrinter printer(bar.port());
        std::optional<Clock::duration> first, all;
        std::map<int, int> arrived;
        std::size_t documents = 0;
        for (std::size_t got = 0; got < kTickets;) {
            const std::string doc = printer.receive(got == 0 ? 180s : 60s);
            if (doc == "<no connection>") break;
            if (!first) first = Clock::now() - back;
            ++documents;
            for (int id : ids_in(doc)) got += ++arrived[id] == 1;
        }
        if (arrived.size() == kTickets) all = Clock::now() - back;
        // Until every ticket is reported, and a while after it: a copy would come by then.
        const auto reported_by = Clock::now() + 60s;
        while (Clock::now() < reported_by && reports_of(service).done.size() < kTickets)
            std::this_thread::sleep_for(100ms);
        for (;;) {
            const std::string doc = printer.receive(5s);
            if (doc == "<no connection>") break;
            ++documents;
            for (int id : ids_in(doc)) ++arrived[id];
        }
        stop = true;
        polls.join();
        (void)agent.reports_settled(10s);
        const Reports reports = reports_of(service);

        int once = 0, extra = 0;
        for (const auto& [id, n] : arrived) {
            once += n == 1;
            extra += n - 1;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(all.value_or(Clock::now() - back)).count());
        state.counters["first_s"] = first ? std::chrono::duration<double>(*first).count() : -1.0;
        state.counters["once_each"] = once;
        state.counters["extra"] = extra;
        state.counters["documents"] = static_cast<double>(documents);
        state.counters["done"] = static_cast<double>(reports.done.size());
        state.counters["failed"] = static_cast<double>(reports.failed);
        state.counters["refused"] = said.refused() ? 1 : 0;
        if (!all)
            state.SkipWithError("not every ticket reached the printer");
        else if (once != kTickets || extra != 0 || reports.done.size() != kTickets ||
                 reports.failed != 0)
            state.SkipWithError("a ticket arrived more than once, or was not reported done");
    }
}
BENCHMARK(BM_PrinterBackToAFullSpooler)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
