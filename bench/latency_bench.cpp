// From a job queued at the service to its bytes at a socket printer: the agent polls every
// 3 s as the page does, jobs arrive at random moments (4 per poll period on average), and a
// TCP listener plays the printer behind a socket queue of the spooler. Needs CUPS_SERVER (the
// tests' private spooler) and lpadmin. Counters: p50 and p99 in seconds over 100 jobs.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config_store.hpp"
#include "core/log.hpp"
#include "poll/print_agent.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Accepts every connection and notes when each ticket's bytes were complete.
class Printer {
  public:
    // The listener binds loopback with port 0, so the kernel picks a free port; getsockname reads
    // that port back.
    Printer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Each connection is read until the sender closes it, and only then is the time taken, so
        // a ticket counts as arrived once all its bytes are in.
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string got;
                char buf[4096];
                for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                    got.append(buf, static_cast<std::size_t>(n));
                ::close(c);
                const auto at = Clock::now();
                auto p = got.find("Ticket ");
                // Connections without "Ticket " are ignored; the id is parsed from the 7
                // characters after the match.
                if (p == std::string::npos) continue;
                std::lock_guard lock(mutex_);
                // Keyed by id, a second copy of a ticket overwrites the first copy's time with its
                // own.
                arrived_[std::atoi(got.c_str() + p + 7)] = at;
            }
        });
    }
    // Shutting the socket down makes the blocked accept fail, which ends the thread so join
    // returns.
    ~Printer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, so callers can read it while the thread keeps
    // recording.
    std::map<int, Clock::time_point> arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<int, Clock::time_point> arrived_;
};

// Hands out each queued job until it is reported, as a job service does.
class Service {
  public:
    // Every GET hands out all pending jobs again, until a PATCH for that id arrives; with none
    // pending it answers 204.
    Service() {
        server_.Get("/api/print-jobs/pull-multiple",
                    [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mutex_);
                        if (pending_.empty()) {
                            res.status = 204;
                            return;
                        }
                        json jobs = json::array();
                        for (const auto& [id, _] : pending_)
                            jobs.push_back({{"id", id},
                                            {"payload_data", "Ticket " + std::to_string(id) + "\n"},
                                            {"printer", {{"name", "Kitchen"}}}});
                        res.set_content(jobs.dump(), "application/json");
                    });
        server_.Patch(R"(/api/print-jobs/(\d+))",
                      [this](const httplib::Request& req, httplib::Response&) {
                          std::lock_guard lock(mutex_);
                          // Any PATCH to a job id removes it, whatever its body says.
                          pending_.erase(std::stoi(req.matches[1]));
                      });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Service() {
        server_.stop();
        thread_.join();
    }
    // queued_ is never erased, so latencies can still be computed after PATCH has emptied
    // pending_.
    void queue(int id) {
        std::lock_guard lock(mutex_);
        pending_[id] = Clock::now();
        queued_[id] = pending_[id];
    }
    std::map<int, Clock::time_point> queued() {
        std::lock_guard lock(mutex_);
        return queued_;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<int, Clock::time_point> pending_, queued_;
};

void BM_QueuedToPrinted(benchmark::State& state) {
    if (!std::getenv("CUPS_SERVER")) {
        state.SkipWithError("set CUPS_SERVER to a spooler");
        return;
    }
    kp::set_stdout_sink_for_tests([](std::string_view) {});
    // The config and data folders are set per process, so the config written below goes under this
    // benchmark's own home.
    const auto home =
        std::filesystem::temp_directory_path() / ("kp-latency-bench-" + std::to_string(::getpid()));
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    Printer printer;
    const std::string queue = "kp_latency_" + std::to_string(::getpid());
    // The queue is named after the pid, and -E enables it; it sends to the socket of the Printer
    // above.
    const std::string add = "lpadmin -p " + queue +
                            " -E -v socket://127.0.0.1:" + std::to_string(printer.port()) +
                            " 2>/dev/null";
    if (std::system(add.c_str()) != 0) {
        state.SkipWithError("lpadmin failed");
        return;
    }
    kp::Config c;
    // "Kitchen" is the printer name every Service job carries.
    c.printerMappings = json{{"Kitchen", queue}};
    c.openDrawerAfterPrint = false;
    (void)kp::write_config_file(*kp::config_file_path(), c);
    constexpr int kJobs = 100;
    for (auto _ : state) {
        Service service;
        kp::PrintAgent agent;
        std::atomic<bool> done{false};
        // The page's timer: a poll every 3 s; one still running makes the next return at once.
        std::vector<std::thread> polls;
        // Each tick starts a fresh thread for its poll, so a slow poll never delays the next one;
        // sleep_until on a running deadline keeps the 3 s beat from drifting.
        std::thread poller([&] {
            auto next = Clock::now();
            while (!done) {
                polls.emplace_back([&] { (void)agent.poll(service.url(), "bench-key"); });
                next += std::chrono::seconds(3);
                std::this_thread::sleep_until(next);
            }
        });
        std::mt19937 random(7);
        // Rate 4/3 per second gives a mean gap of 0.75 s, so the 100 jobs take about 75 s to
        // queue.
        std::exponential_distribution<double> gap(4.0 / 3.0);  // 4 jobs per 3 s
        for (int i = 0; i < kJobs; ++i) {
            std::this_thread::sleep_for(std::chrono::duration<double>(gap(random)));
            service.queue(1 + i);
        }
        // After the last job is queued, there are at most 60 s for all 100 to reach the printer.
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (printer.arrived().size() < kJobs && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The poller is joined before the poll threads, since it is the only thread that adds to
        // polls.
        done = true;
        poller.join();
        for (auto& poll : polls) poll.join();
        std::vector<double> waits;
        const auto queued = service.queued();
        for (const auto& [id, at] : printer.arrived())
            waits.push_back(std::chrono::duration<double>(at - queued.at(id)).count());
        std::sort(waits.begin(), waits.end());
        if (waits.size() < kJobs) {
            state.SkipWithError("not every job arrived");
            break;
        }
        // With 100 waits, p50 is waits[50], and p99 is waits[99], the same entry as max_s.
        state.counters["p50_s"] = waits[waits.size() / 2];
        state.counters["p99_s"] = waits[waits.size() * 99 / 100];
        state.counters["max_s"] = waits.back();
    }
    (void)std::system(("lpadmin -x " + queue + " 2>/dev/null").c_str());
}
// One iteration, because each one runs for over a minute.
BENCHMARK(BM_QueuedToPrinted)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
