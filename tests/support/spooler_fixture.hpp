#pragma once
// Queues on the private test spooler (CUPS_SERVER) whose device captures each job's bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/printers.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kp::test {

inline bool spooler_configured() {
    const char* s = std::getenv("CUPS_SERVER");
    return s && *s;
}

// Under scripts/test a missing spooler is a failure; elsewhere the test is skipped.
#define KP_REQUIRE_SPOOLER()                                                           \
    do {                                                                               \
        if (!::kp::test::spooler_configured())                                         \
            KP_SKIP_OR_FAIL("CUPS_SERVER is not set (scripts/test-services/cups.sh)"); \
    } while (0)

// Runs a CUPS admin tool with an argument vector; returns its exit code.
inline int run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The jobs the spooler lists (lpstat, one a line): those not ended yet, of one queue or of all;
// with `completed`, those it has completed and still keeps.
inline std::size_t spooler_jobs(const std::string& queue = "", bool completed = false) {
    std::size_t n = 0;
    std::string cmd = completed ? "lpstat -W completed -o" : "lpstat -o";
    if (!queue.empty()) cmd += " '" + queue + "'";
    if (FILE* pipe = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        for (int c; (c = std::fgetc(pipe)) != EOF;) n += c == '\n';
        ::pclose(pipe);
    }
    return n;
}

inline std::string unique_queue_name(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

class CaptureQueue {
  public:
    explicit CaptureQueue(const std::string& stem = "kp_test") : name_(unique_queue_name(stem)) {
        ok_ = run_tool({"lpadmin", "-p", name_, "-E", "-v", "kpcapture:" + dir_.str()}) == 0;
    }
    ~CaptureQueue() { run_tool({"lpadmin", "-x", name_}); }
    CaptureQueue(const CaptureQueue&) = delete;
    CaptureQueue& operator=(const CaptureQueue&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // The captured jobs in job order, once `count` have arrived (at most 10 s).
    std::vector<std::string> wait_for_jobs(std::size_t count) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto jobs = captured();
            if (jobs.size() >= count || std::chrono::steady_clock::now() > deadline) return jobs;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string wait_for_one() const {
        auto jobs = wait_for_jobs(1);
        return jobs.empty() ? std::string("<nothing arrived>") : jobs.front();
    }
    std::vector<std::string> captured() const {
        std::vector<std::pair<int, std::string>> found;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            auto file = e.path().filename().string();
            if (!file.starts_with("job-") || !file.ends_with(".bin")) continue;
            found.emplace_back(std::stoi(file.substr(4)), read_file(e.path()));
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found) out.push_back(std::move(f.second));
        return out;
    }

  private:
    TempDir dir_;
    std::string name_;
    bool ok_ = false;
};

// A printer on a TCP port, as a network thermal printer is reached (socket:// device).
class TcpPrinter {
  public:
    // On a free port, or on `port` (a printer switched on again).
    explicit TcpPrinter(int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TcpPrinter() { ::close(fd_); }
    int port() const { return port_; }

    // One connection's socket, or -1 when none came within `limit`.
    int accept_for(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

    // The bytes of one connection, up to its end (none after the deadline). With `hold`, the
    // printer keeps the connection that long after the job's end, as a slow printer still
    // printing does: the spooler says completed only once it is closed.
    std::string receive(std::chrono::seconds limit,
                        std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto left_ms = [&] {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            return static_cast<int>(std::max<long long>(0, left.count()));
        };
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, left_ms()) != 1) return "<no connection>";
        int c = ::accept(fd_, nullptr, nullptr);
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, left_ms()) != 1) break;
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
        ::close(c);
        return got;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A raw queue whose device is a socket printer that is switched off: nobody listens on its
// port (until a TcpPrinter is made on it). Removed with the object.
class SwitchedOffPrinterQueue {
  public:
    explicit SwitchedOffPrinterQueue(const std::string& stem) : name_(unique_queue_name(stem)) {
        {
            TcpPrinter probe;
            port_ = probe.port();  // nobody listens there once the probe has gone
        }
        ok_ = run_tool({"lpadmin", "-p", name_, "-E", "-v",
                        "socket://127.0.0.1:" + std::to_string(port_)}) == 0;
    }
    ~SwitchedOffPrinterQueue() { run_tool({"lpadmin", "-x", name_}); }
    SwitchedOffPrinterQueue(const SwitchedOffPrinterQueue&) = delete;
    SwitchedOffPrinterQueue& operator=(const SwitchedOffPrinterQueue&) = delete;
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    int port() const { return port_; }

  private:
    std::string name_;
    int port_ = 0;
    bool ok_ = false;
};

// A spooler of the row's own, so that stopping it leaves the shared one alone.
class OwnSpooler {
  public:
    // With more cupsd.conf lines after the tests' own settings (a later directive wins). With
    // `clock_file`, the spooler's clock is the machine's moved by the offset the file holds
    // ("+25h"), read anew at every call (libfaketime).
    explicit OwnSpooler(std::vector<std::string> conf_lines = {},
                        std::filesystem::path clock_file = {})
        : conf_lines_(std::move(conf_lines)), clock_file_(std::move(clock_file)) {
        start();
    }
    static constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    ~OwnSpooler() { stop(); }
    bool ok() const { return !socket_.empty(); }
    const std::string& socket() const { return socket_; }
    // The spooler's settings and state folder (cupsd.conf, subscriptions.conf, ...).
    std::filesystem::path root() const { return dir_.path() / "cups"; }
    // The control files of the jobs it keeps on disk ("c" and the job number).
    std::vector<std::filesystem::path> job_files() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root() / "spool", ec))
            if (e.path().filename().string().starts_with("c")) out.push_back(e.path());
        return out;
    }
    // With the spooler stopped: its jobs are lost, as when it ends before it saved them.
    void remove_jobs() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root() / "spool", ec)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("c") || name.starts_with("d")) std::filesystem::remove(e.path());
        }
        std::filesystem::remove(root() / "cache" / "job.cache", ec);
    }
    // With the spooler stopped: the documents of its jobs are lost, their control files kept
    // (the spooler loads its jobs from them).
    void remove_documents() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root() / "spool", ec))
            if (e.path().filename().string().starts_with("d")) std::filesystem::remove(e.path());
        std::filesystem::remove(root() / "cache" / "job.cache", ec);
    }
    std::string log() const {
        std::string out;
        for (const char* f : {"cups/log/error_log", "cups/log/stderr.txt"})
            if (std::filesystem::exists(dir_.path() / f)) out += "\n" + read_file(dir_.path() / f);
        return out;
    }

    void start() {
        auto quoted = [](const std::string& arg) {
            std::string out = "'";
            for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
            return out + "'";
        };
        std::string cmd;
        if (!clock_file_.empty())
            cmd = "env LD_PRELOAD=" + quoted(kFakeTime) +
                  " FAKETIME_TIMESTAMP_FILE=" + quoted(clock_file_.string()) +
                  " FAKETIME_NO_CACHE=1 ";
        // The spooler ends when this process does, however it ends (a test's time limit kills
        // it): the starter's watcher waits on a pipe whose write end only this process holds.
        close_lifeline();
        int lifeline[2] = {-1, -1};
        if (::pipe2(lifeline, O_CLOEXEC) == 0 && ::fcntl(lifeline[0], F_SETFD, 0) == 0)
            cmd = "KP_SPOOLER_LIFELINE_FD=" + std::to_string(lifeline[0]) + " " + cmd;
        cmd += "bash " + quoted(std::string(KP_SOURCE_DIR) + "/scripts/test-services/cups.sh") +
               " " + quoted(dir_.str());
        for (const auto& line : conf_lines_) cmd += " " + quoted(line);
        cmd += " 2>/dev/null";
        std::string out;
        if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
            char buf[512];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
            ::pclose(pipe);
        }
        if (lifeline[0] >= 0) ::close(lifeline[0]);
        lifeline_ = lifeline[1];
        auto at = out.find("CUPS_SERVER=");
        socket_ = at == std::string::npos ? "" : out.substr(at + 12, out.find('\n', at) - at - 12);
        // The starter's check can pass before the spooler listens: wait (bounded) until it does.
        for (int i = 0; i < 200 && !socket_.empty() && !listening(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ends the spooler (SIGKILL: as a crash does) and waits (bounded) until it is gone.
    void stop(int signal = SIGTERM) {
        const std::filesystem::path pid_file = dir_.path() / "cups.pid";
        if (!std::filesystem::exists(pid_file)) return close_lifeline();
        const pid_t pid = std::stoi(read_file(pid_file));
        // Killed as a service manager kills a service: its backends go with it, and it never
        // sees them go. It is frozen first, since it reads a backend killed by SIGKILL as one
        // that finished and completes its job (and saves that at once with DirtyCleanInterval
        // 0): a crash would have taken it before it could.
        if (signal == SIGKILL) {
            ::kill(pid, SIGSTOP);
            for (int i = 0; i < 100 && state_of(pid) != 'T' && state_of(pid) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                const std::string stat = read_file(e.path() / "stat");
                auto close = stat.rfind(')');
                if (close == std::string::npos) continue;
                int ppid = 0;
                char state = 0;
                if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                    ppid == pid)
                    ::kill(std::stoi(e.path().filename().string()), SIGKILL);
            }
        }
        ::kill(pid, signal);
        // Ended once it is a zombie: its parent is whoever adopted it, which may reap it late.
        auto running = [pid] {
            if (::kill(pid, 0) != 0) return false;
            const char state = state_of(pid);
            return state != 0 && state != 'Z';
        };
        auto wait_gone = [&] {
            for (int i = 0; i < 100 && running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
        wait_gone();
        // One that does not end within 5 s is not left running behind the test.
        if (running()) {
            ::kill(pid, SIGKILL);
            wait_gone();
        }
        std::filesystem::remove(pid_file);
        close_lifeline();
    }

    // Reloads its settings, as any change on its administration page does, with these lines in
    // place of the row's own; waits (bounded) until it answers again.
    void reload(std::vector<std::string> conf_lines) {
        std::string conf = read_file(root() / "cupsd.conf");
        for (const auto& line : conf_lines_) {
            auto at = conf.find(line + "\n");
            if (at != std::string::npos) conf.erase(at, line.size() + 1);
        }
        conf_lines_ = std::move(conf_lines);
        for (const auto& line : conf_lines_) conf += line + "\n";
        write_file(root() / "cupsd.conf", conf);
        reload();
    }
    // Returns once the spooler has reloaded: a subscription of the fixture's own has heard it
    // say so (its "server-restarted" notification), and it answers again.
    void reload() {
        std::optional<int> watcher;
        on_fresh_thread([&] {
            if (auto made = platform::create_spool_subscription(std::chrono::hours(1)))
                watcher = made->id;
        });
        const pid_t pid = std::stoi(read_file(dir_.path() / "cups.pid"));
        ::kill(pid, SIGHUP);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto reloaded = [&] {
            bool heard = false;
            on_fresh_thread([&] {
                auto got = platform::read_spool_events(*watcher, {});
                if (got)
                    for (const auto& e : got->events) heard |= e.event == "server-restarted";
            });
            return heard;
        };
        while (watcher && !reloaded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (!answers() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (watcher) on_fresh_thread([&] { (void)platform::cancel_spool_subscription(*watcher); });
    }

  private:
    // A process's state letter ('T' stopped, 'Z' a zombie), 0 when there is none.
    static char state_of(pid_t pid) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
    }
    void close_lifeline() {
        if (lifeline_ >= 0) ::close(lifeline_);
        lifeline_ = -1;
    }
    // The spooler library keeps the address a thread first used: asked from a thread of its
    // own, with CUPS_SERVER naming this spooler (as in every test that reloads it).
    template <class F>
    void on_fresh_thread(F f) const {
        std::thread([&] { f(); }).join();
    }
    bool answers() const {
        const std::string cmd = "CUPS_SERVER='" + socket_ + "' lpstat -r >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    bool listening() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    TempDir dir_;
    std::vector<std::string> conf_lines_;
    std::filesystem::path clock_file_;
    std::string socket_;
    int lifeline_ = -1;  // the write end of the watcher's pipe
};

}  // namespace kp::test
