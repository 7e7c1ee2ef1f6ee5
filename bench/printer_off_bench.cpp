// The journal's print step when printers are off, through the private spooler (CUPS_SERVER)
// with socket queues and TCP listeners as printers:
// - BM_FirstPollWith1000Waiting: the first poll of a run (a journal opened afresh) with 1,000
//   deliveries waiting for a printer that is not available; needs no spooler.
// - BM_TicketWhileAnotherPrinterIsOff/<off>: from the poll's start to a Kitchen ticket's bytes
//   at its printer, with Bar's ticket in the same answer and Bar's printer on (0) or off (1).
// - BM_PrinterBackToItsFirstTicket: Bar's ticket handed over while its printer is off (polls
//   every 3 s as the page does); from the printer coming back to the ticket's bytes.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config_store.hpp"
#include "core/log.hpp"
#include "journal/job_journal.hpp"
#include "poll/print_agent.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Returns one temporary home per process, built on the first call only: a static local runs the
// lambda once. It points XDG_CONFIG_HOME and XDG_DATA_HOME under it and silences stdout logging.
// Every helper that touches config or journal files calls it first, so those paths resolve inside
// this directory.
fs::path home() {
    static const fs::path dir = [] {
        // The process id in the name keeps two bench runs on one machine from sharing config or
        // journals.
        auto d = fs::temp_directory_path() / ("kp-off-bench-" + std::to_string(::getpid()));
        fs::create_directories(d / "data");
        ::setenv("XDG_CONFIG_HOME", (d / "cfg").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
        kp::set_stdout_sink_for_tests([](std::string_view) {});
        return d;
    }();
    return dir;
}

// Writes a config whose printerMappings map the job's printer names to spooler queues. It calls
// home() first so config_file_path resolves under the temporary config directory. If no path comes
// back, nothing is written.
void map_printers(const json& mappings) {
    home();
    kp::Config c;
    c.printerMappings = mappings;
    c.openDrawerAfterPrint = false;
    if (auto path = kp::config_file_path()) (void)kp::write_config_file(*path, c);
}

// A job service that serves each answer once, then 204.
class Service {
  public:
    // Registers the routes and binds a free loopback port. It then serves on its own thread and
    // spins until the server runs, so the first poll cannot reach a port that is not listening
    // yet.
    Service() {
        // The agent's pull: hands out the stored answer once and clears it, so later polls see 204
        // until serve() stores another.
        server_.Get("/api/print-jobs/pull-multiple",
                    [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mutex_);
                        if (next_.empty()) {
                            res.status = 204;
                            return;
                        }
                        // std::exchange moves the answer out and leaves next_ empty in one step
                        // while the lock is held.
                        res.set_content(std::exchange(next_, {}), "application/octet-stream");
                    });
        // Every status update the agent sends to a job answers 200 and is not recorded.
        server_.Patch(R"(/api/print-jobs/.*)",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        // Turns off Nagle's algorithm so small answers are not held back, which would add delay to
        // the timed polls.
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() must come before join(): listen_after_bind blocks its thread until the server is
    // stopped.
    ~Service() {
        server_.stop();
        thread_.join();
    }
    // Replaces any answer not yet pulled; the next pull returns this string once.
    void serve(std::string answer) {
        std::lock_guard lock(mutex_);
        next_ = std::move(answer);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    // Guards next_, which the server thread reads and the bench thread writes.
    std::mutex mutex_;
    std::string next_;
    int port_ = 0;
    std::thread thread_;
};

// Binds port 0 on loopback so the kernel picks a port, reads the number back with getsockname and
// closes the socket. The caller then binds that number afresh.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // getsockname reports the port in network byte order; ntohs turns it into a plain int.
    return ntohs(addr.sin_port);
}

// Listens on the port; `wait_for_bytes` returns once a connection's bytes came in full.
class Printer {
  public:
    // Opens a listening socket on loopback at the given port, standing in for a socket printer.
    // SO_REUSEADDR lets a port with recent connections be bound again.
    explicit Printer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
    }
    ~Printer() { ::close(fd_); }
    // Waits up to the limit for a pending connection and returns false if none comes. Otherwise it
    // accepts one connection and reads until the peer closes, so true means one sender finished
    // its transfer. Received bytes are discarded; a limit of 90 s becomes a 90000 ms poll timeout.
    bool wait_for_bytes(std::chrono::seconds limit) {
        pollfd p{fd_, POLLIN, 0};
        // Any result but 1 means a timeout (0) or an error (-1).
        if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
        int c = ::accept(fd_, nullptr, nullptr);
        char buf[4096];
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
        return true;
    }

  private:
    int fd_ = -1;
};

// The private spooler counts as present only when CUPS_SERVER is set; libcups and lpadmin then use
// that server.
bool spooler() {
    return std::getenv("CUPS_SERVER") != nullptr;
}

// Creates an enabled queue (-E) whose device is a raw socket to the loopback port. Output is
// discarded and the exit status ignored. It returns the name so callers can keep it in one
// expression.
std::string make_queue(const std::string& name, int port) {
    const std::string cmd = "lpadmin -p " + name +
                            " -E -v socket://127.0.0.1:" + std::to_string(port) +
                            " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    return name;
}

void remove_queue(const std::string& name) {
    (void)std::system(("lpadmin -x " + name + " >/dev/null 2>&1").c_str());
}

// One job as the service sends it. The printer name is the logical name that map_printers maps to
// a queue.
std::string ticket(int id, const char* printer) {
    return json{{"id", id},
                {"payload_data", "Ticket " + std::to_string(id)},
                {"printer", {{"name", printer}}}}
        .dump();
}

// Each iteration builds a fresh journal outside the timing, with 1,000 Bar tickets admitted and
// routed to BenchBarOff. It closes the journal, then reopens it inside a new agent, so the timed
// part is the first poll of a fresh run. The availability hook answers false for every printer,
// and the service holds no answer, so the pull gets 204.
void BM_FirstPollWith1000Waiting(benchmark::State& state) {
    map_printers(json{{"Bar", "BenchBarOff"}});
    const fs::path file = home() / "data" / "waiting.sqlite3";
    Service service;
    kp::AgentOptions options;
    options.available = [](std::string_view) -> kp::Result<bool> { return false; };
    // Kept across iterations so ids never repeat: the first pass uses 1–1000, the second
    // 1001–2000.
    int next_id = 1;
    for (auto _ : state) {
        state.PauseTiming();
        // Also removes SQLite's -wal and -shm files; a leftover write-ahead log could otherwise be
        // replayed into the new database.
        fs::remove(file);
        fs::remove(file.string() + "-wal");
        fs::remove(file.string() + "-shm");
        std::vector<std::string> notes;
        {
            // The inner scope closes this handle before the agent opens the same file below.
            auto journal = kp::JobJournal::open(file.string(), notes);
            json jobs = json::array();
            for (int i = 0; i < 1000; ++i) jobs.push_back(json::parse(ticket(next_id++, "Bar")));
            auto admitted = journal->admit(jobs, kp::now_utc());
            kp::JobJournal::Routes routes;
            // Each admitted job's sequence number is routed to the one queue name BenchBarOff.
            for (const auto& a : *admitted)
                routes.emplace_back(a.seq, std::vector<std::string>{"BenchBarOff"});
            (void)journal->route_all(routes);
        }
        kp::PrintAgent agent(kp::JobJournal::open(file.string(), notes), options);  // a new run
        state.ResumeTiming();
        auto reply = agent.poll(service.url(), "bench-key");
        benchmark::DoNotOptimize(reply);
    }
}
// Three fixed iterations, because each setup writes 1,000 jobs.
BENCHMARK(BM_FirstPollWith1000Waiting)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TicketWhileAnotherPrinterIsOff(benchmark::State& state) {
    if (!spooler()) {
        state.SkipWithError("set CUPS_SERVER (the tests' private spooler)");
        return;
    }
    // Arg 0 runs Bar's printer as a listener; arg 1 leaves its port with no listener, so the queue
    // cannot connect.
    const bool bar_off = state.range(0) != 0;
    const int kitchen_port = free_port(), bar_port = free_port();
    Printer kitchen(kitchen_port);
    // Bar's printer, when on, takes every ticket at once.
    std::optional<Printer> bar;
    // Stops the Bar drain thread, which checks it between waits of at most one second each.
    std::atomic<bool> done{false};
    std::thread bar_device;
    if (!bar_off) {
        bar.emplace(bar_port);
        bar_device = std::thread([&] {
            while (!done) bar->wait_for_bytes(std::chrono::seconds(1));
        });
    }
    // Queue names carry the pid so runs sharing one spooler do not collide.
    const std::string kq = make_queue("BenchKitchen" + std::to_string(::getpid()), kitchen_port);
    const std::string bq = make_queue("BenchBar" + std::to_string(::getpid()), bar_port);
    map_printers(json{{"Kitchen", kq}, {"Bar", bq}});
    Service service;
    std::vector<std::string> notes;
    // This journal file is not removed between iterations or between the two Arg runs.
    kp::PrintAgent agent(kp::JobJournal::open((home() / "data" / "off.sqlite3").string(), notes));
    // Static, so both Arg runs keep raising it: the first iteration sends ids 100001 (Bar) and
    // 100002 (Kitchen).
    static int id = 100000;
    for (auto _ : state) {
        id += 2;
        // Bar's ticket comes first in the answer, ahead of Kitchen's.
        service.serve("[" + ticket(id - 1, "Bar") + "," + ticket(id, "Kitchen") + "]");
        const auto start = Clock::now();
        // The poll runs on its own thread so the main thread can time the Kitchen bytes' arrival,
        // whenever poll() itself returns.
        std::thread poll([&] { (void)agent.poll(service.url(), "k"); });
        const bool got = kitchen.wait_for_bytes(std::chrono::seconds(90));
        // Manual time: from just before the poll starts to Kitchen's bytes arriving, not to poll()
        // returning.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        poll.join();
        if (!got) state.SkipWithError("Kitchen's ticket did not arrive");
    }
    done = true;
    if (bar_device.joinable()) bar_device.join();
    (void)std::system(("cancel -a " + bq + " >/dev/null 2>&1").c_str());
    remove_queue(kq);
    remove_queue(bq);
}
BENCHMARK(BM_TicketWhileAnotherPrinterIsOff)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_PrinterBackToItsFirstTicket(benchmark::State& state) {
    if (!spooler()) {
        state.SkipWithError("set CUPS_SERVER (the tests' private spooler)");
        return;
    }
    const int bar_port = free_port();
    // No listener exists on this port yet, so the queue's first attempts cannot connect.
    const std::string bq = make_queue("BenchBack" + std::to_string(::getpid()), bar_port);
    map_printers(json{{"Bar", bq}});
    Service service;
    std::vector<std::string> notes;
    kp::PrintAgent agent(kp::JobJournal::open((home() / "data" / "back.sqlite3").string(), notes));
    static int id = 200000;
    for (auto _ : state) {
        // Served once: the first poll takes the ticket and later polls get 204.
        service.serve("[" + ticket(++id, "Bar") + "]");
        std::atomic<bool> stop{false};
        // The page's rhythm: a poll every 3 s.
        std::thread polls([&] {
            while (!stop) {
                // The deadline is taken before the poll, so a poll's own time counts toward the 3
                // s: a 1 s poll is followed by about 2 s of waiting.
                const auto next = Clock::now() + std::chrono::seconds(3);
                (void)agent.poll(service.url(), "k");
                // Sleeps in 20 ms steps so stop is noticed soon after a poll returns, not up to 3
                // s later.
                while (!stop && Clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(40));  // the printer is off a while
        const auto back = Clock::now();
        // The printer comes on now. The time until its bytes arrive includes the spooler's retry
        // delay and the agent's polls.
        Printer bar(bar_port);
        const bool got = bar.wait_for_bytes(std::chrono::seconds(120));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - back).count());
        stop = true;
        polls.join();
        if (!got) state.SkipWithError("the ticket did not arrive");
    }
    remove_queue(bq);
}
BENCHMARK(BM_PrinterBackToItsFirstTicket)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
