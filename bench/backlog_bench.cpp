// A printer's backlog ending at once, through a spooler of the benchmark's own (started with the
// tests' fixture; needs cupsd, not CUPS_SERVER). Bar's printer is a listener on 127.0.0.1 that
// takes no connection: the spooler's first job waits on it and the rest queue behind. One
// answer brings 600 Bar tickets; once the spooler holds all of them the printer starts taking
// data, so they print one after another as fast as the spooler sends them and are reported
// done. Kitchen's printer works, and gets a ticket every 4 s; it ends each connection at once
// (0), or 2 s after the ticket as a slow printer still printing does (2000), so the poll waits
// for it as long as it waits for any ticket it handed over. The page's timer asks for a poll
// every 3 s and a call while a poll runs neither pulls nor prints, so a poll longer than the
// beat costs whole beats.
// - BM_PullBeatWhileABacklogEnds/<Kitchen's ms>: the longest gap between two pulls from Bar's
//   printer coming back until every Bar ticket is reported done (the time column, and
//   max_gap_ms), and the longest poll then (poll_ms); fill_gap_ms: the longest gap while the
//   tickets were handed over. ipp_per_poll: requests to the spooler (its access_log) per pull
//   in that window; skipped: beats that found a poll still running; reports_per_pull: the most
//   reports the service took between two pulls; kitchen_ms: the longest a Kitchen ticket waited
//   from its answer's being ready to its bytes at the printer; flush_s: until the last Bar
//   ticket was at the device; done, extra: Bar tickets reported done, copies beyond one each.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_spooler.hpp"
#include "core/config_store.hpp"
#include "core/log.hpp"
#include "journal/job_journal.hpp"
#include "poll/print_agent.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kBacklog = 600;
constexpr int kFirstBar = 100001;  // six digits each: no ticket's text is inside another's
constexpr int kFirstKitchen = 700001;
constexpr auto kBeat = 3s;
constexpr auto kKitchenEvery = 4s;

// Every request the spooler takes is a line of its access_log.
kp::test::OwnSpooler& spooler() {
    return kp::bench::run_spooler({"AccessLogLevel all", "MaxLogSize 0"});
}

std::size_t spooler_requests() {
    std::ifstream in(spooler().root() / "log" / "access_log", std::ios::binary);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

json ticket(int id, const std::string& printer) {
    return {{"id", id},
            {"payload_data", "Ticket " + std::to_string(id)},
            {"printer", {{"name", printer}}}};
}

// The job service: serves what is ready at each pull (204 when nothing is), records when each
// pull came and each report with its status.
class Service {
  public:
    Service() {
        server_.Get("/api/print-jobs/pull-multiple",
                    [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mutex_);
                        pulls_.push_back(Clock::now());
                        if (ready_.empty()) {
                            res.status = 204;
                            return;
                        }
                        // A content type the test server does not compress.
                        res.set_content(std::exchange(ready_, json::array()).dump(),
                                        "application/octet-stream");
                    });
        server_.Patch(R"(/api/print-jobs/(\d+))", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
            const auto body = json::parse(req.body, nullptr, false);
            const std::string status = body.is_object() ? body.value("status", "") : "";
            std::lock_guard lock(mutex_);
            reports_.push_back({Clock::now(), std::stoi(req.matches[1]), status});
            res.status = 200;
        });
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Service() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void add(json job) {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(job));
    }
    struct Report {
        Clock::time_point at;
        int id = 0;
        std::string status;
    };
    std::vector<Clock::time_point> pulls() const {
        std::lock_guard lock(mutex_);
        return pulls_;
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

  private:
    httplib::Server server_;
    mutable std::mutex mutex_;
    json ready_ = json::array();
    std::vector<Clock::time_point> pulls_;
    std::vector<Report> reports_;
    int port_ = 0;
    std::thread thread_;
};

using kp::bench::ids_in;

// A printer's device end: takes each connection's document once `on`, keeps the connection
// `hold` after it as a printer still printing does, and notes when each ticket arrived.
class Device {
  public:
    Device(int port, bool on, std::chrono::milliseconds hold = {})
        : printer_(port), on_(on), hold_(hold) {
        thread_ = std::thread([this] { run(); });
    }
    ~Device() {
        stop_ = true;
        on_ = true;
        thread_.join();
    }
    void switch_on() { on_ = true; }
    std::map<int, std::vector<Clock::time_point>> arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

  private:
    void run() {
        // Off: connections wait in the listener's backlog, their bytes unread.
        while (!on_) std::this_thread::sleep_for(5ms);
        while (!stop_) {
            const std::string doc = printer_.receive(1s, hold_);
            if (doc == "<no connection>") continue;
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            for (int id : ids_in(doc)) arrived_[id].push_back(now);
        }
    }
    kp::test::TcpPrinter printer_;
    std::atomic<bool> on_;
    const std::chrono::milliseconds hold_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<int, std::vector<Clock::time_point>> arrived_;
    std::thread thread_;
};

// Counts the beats that found a poll still running.
class Said {
  public:
    int skipped() const { return skipped_; }

  private:
    std::atomic<int> skipped_{0};
    kp::bench::AgentLines lines_{[this](std::string_view line) {
        if (line.find("previous poll is still running") != std::string_view::npos) ++skipped_;
    }};
};

// The longest gap between two pulls that ends after `from` and starts before `to`; a last pull
// before `to` counts up to `end` when none came after it.
Clock::duration longest_gap(const std::vector<Clock::time_point>& pulls, Clock::time_point from,
                            Clock::time_point to, Clock::time_point end) {
    Clock::duration out{};
    for (std::size_t i = 1; i < pulls.size(); ++i)
        if (pulls[i] > from && pulls[i - 1] < to) out = std::max(out, pulls[i] - pulls[i - 1]);
    if (!pulls.empty() && pulls.back() < to) out = std::max(out, end - pulls.back());
    return out;
}

void BM_PullBeatWhileABacklogEnds(benchmark::State& state) {
    if (!spooler().ok()) {
        state.SkipWithError("the benchmark's spooler did not start (is cupsd installed?)");
        return;
    }
    kp::test::TempDir home;
    kp::test::ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    kp::test::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
    for (auto _ : state) {
        kp::test::SwitchedOffPrinterQueue bar("kp_bench_backlog_bar");
        kp::test::SwitchedOffPrinterQueue kitchen("kp_bench_backlog_kitchen");
        if (!bar.ok() || !kitchen.ok()) {
            state.SkipWithError("the queues could not be made");
            return;
        }
        kp::Config settings;
        settings.printerMappings = json{{"Bar", bar.name()}, {"Kitchen", kitchen.name()}};
        settings.openDrawerAfterPrint = false;
        if (auto path = kp::config_file_path()) (void)kp::write_config_file(*path, settings);

        Device bar_device(bar.port(), false);
        Device kitchen_device(kitchen.port(), true, std::chrono::milliseconds(state.range(0)));
        Said said;
        Service service;
        for (int id = kFirstBar; id < kFirstBar + kBacklog; ++id) service.add(ticket(id, "Bar"));
        std::vector<std::string> notes;
        kp::PrintAgent agent(
            kp::JobJournal::open((home.path() / "journal.sqlite3").string(), notes));

        std::atomic<bool> stop{false};
        std::mutex polls_mutex;
        std::vector<std::pair<Clock::time_point, Clock::time_point>> polls;  // that ran
        // The page's timer: a call every 3 s, each on a task of its own, whether or not the
        // previous poll has ended.
        std::thread timer([&] {
            std::vector<std::thread> calls;
            auto next = Clock::now();
            while (!stop) {
                calls.emplace_back([&] {
                    const auto start = Clock::now();
                    auto reply = agent.poll(service.url(), "k");
                    const bool ran = !reply || !reply->value("message", "").starts_with("Previous");
                    std::lock_guard lock(polls_mutex);
                    if (ran) polls.emplace_back(start, Clock::now());
                });
                next += kBeat;
                while (!stop && Clock::now() < next) std::this_thread::sleep_for(5ms);
            }
            for (auto& c : calls) c.join();
        });
        std::mutex posted_mutex;
        std::map<int, Clock::time_point> posted;
        std::thread kitchen_tickets([&] {
            int id = kFirstKitchen;
            while (!stop) {
                {
                    std::lock_guard lock(posted_mutex);
                    posted[id] = Clock::now();
                }
                service.add(ticket(id++, "Kitchen"));
                const auto next = Clock::now() + kKitchenEvery;
                while (!stop && Clock::now() < next) std::this_thread::sleep_for(5ms);
            }
        });

        // Until the spooler holds every Bar ticket behind the printer.
        const auto fill_start = Clock::now();
        while (Clock::now() < fill_start + 180s &&
               kp::test::spooler_jobs(bar.name()) < static_cast<std::size_t>(kBacklog))
            std::this_thread::sleep_for(200ms);
        const bool filled =
            kp::test::spooler_jobs(bar.name()) >= static_cast<std::size_t>(kBacklog);

        const auto on = Clock::now();
        const std::size_t requests_before = spooler_requests();
        const int skipped_before = said.skipped();
        bar_device.switch_on();
        // Until every Bar ticket is reported done.
        auto done_reports = [&] {
            std::set<int> done;
            for (const auto& r : service.reports())
                if (r.status == "done" && r.id >= kFirstBar && r.id < kFirstBar + kBacklog)
                    done.insert(r.id);
            return done.size();
        };
        while (Clock::now() < on + 240s && done_reports() < static_cast<std::size_t>(kBacklog))
            std::this_thread::sleep_for(50ms);
        const auto done_at = Clock::now();
        const std::size_t requests = spooler_requests() - requests_before;
        const int skipped = said.skipped() - skipped_before;
        // A beat and a bit more: the gap the last report falls in ends with a pull.
        std::this_thread::sleep_for(kBeat + 1s);
        const auto end = Clock::now();
        stop = true;
        kitchen_tickets.join();
        timer.join();
        (void)agent.reports_settled(10s);

        const auto pulls = service.pulls();
        const auto gap = longest_gap(pulls, on, done_at, end);
        const auto fill_gap = longest_gap(pulls, fill_start, on, on);
        std::size_t in_window = 0;
        for (const auto& p : pulls) in_window += p > on && p <= done_at;
        // The most reports between two pulls.
        std::size_t most = 0;
        const auto reports = service.reports();
        for (std::size_t i = 1; i < pulls.size(); ++i) {
            std::size_t n = 0;
            for (const auto& r : reports) n += r.at >= pulls[i - 1] && r.at < pulls[i];
            most = std::max(most, n);
        }
        Clock::duration longest_poll{};
        for (const auto& [start, ended] : polls)
            if (ended > on && start < done_at) longest_poll = std::max(longest_poll, ended - start);
        Clock::duration kitchen_wait{};
        const auto kitchen_arrived = kitchen_device.arrived();
        for (const auto& [id, at] : posted) {
            if (at < on || at > done_at) continue;
            auto got = kitchen_arrived.find(id);
            kitchen_wait = std::max(
                kitchen_wait, (got != kitchen_arrived.end() ? got->second.front() : end) - at);
        }
        const auto bar_arrived = bar_device.arrived();
        int extra = 0;
        Clock::time_point last = on;
        for (const auto& [id, at] : bar_arrived) {
            extra += static_cast<int>(at.size()) - 1;
            last = std::max(last, at.back());
        }

        state.SetIterationTime(std::chrono::duration<double>(gap).count());
        state.counters["max_gap_ms"] = ms(gap);
        state.counters["fill_gap_ms"] = ms(fill_gap);
        state.counters["poll_ms"] = ms(longest_poll);
        state.counters["ipp_per_poll"] =
            in_window ? static_cast<double>(requests) / static_cast<double>(in_window) : -1.0;
        state.counters["skipped"] = skipped;
        state.counters["reports_per_pull"] = static_cast<double>(most);
        state.counters["kitchen_ms"] = ms(kitchen_wait);
        state.counters["flush_s"] = std::chrono::duration<double>(last - on).count();
        state.counters["done"] = static_cast<double>(done_reports());
        state.counters["extra"] = extra;
        if (!filled)
            state.SkipWithError("the spooler did not get every Bar ticket");
        else if (done_reports() != kBacklog || bar_arrived.size() != kBacklog || extra != 0)
            state.SkipWithError("a Bar ticket did not arrive once, or was not reported done");
        (void)std::system(
            ("cancel -a " + bar.name() + " " + kitchen.name() + " >/dev/null 2>&1").c_str());
    }
}
BENCHMARK(BM_PullBeatWhileABacklogEnds)
    ->Arg(0)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
