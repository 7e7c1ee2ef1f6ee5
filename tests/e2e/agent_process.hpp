#pragma once
// The real agent as a child process for whole-program tests: a private home, its own session
// bus and process group, its output captured, its window found through the X server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kp::test {

namespace e2e_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool need_display() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return true;
    // Skipped by the caller, or failed here where every test must run.
    if (every_test_must_run())
        ADD_FAILURE() << "DISPLAY is not set: the Xvfb test service did not start";
    return false;
}

inline std::string run_text(const std::string& cmd) {
    std::string out;
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

// What the X server says of a top-level window.
struct WindowState {
    std::string id;
    bool viewable = false;
    int x = -1, y = -1, width = 0, height = 0;
    std::string name;
};

// Waits (bounded) until the file that the agent writes the page's visible text to holds every
// one of the texts; returns what it held last.
inline std::string wait_for_page_text(const fs::path& file, const std::vector<std::string>& texts,
                                      std::chrono::seconds limit = 40s) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        text = fs::exists(file) ? kp::test::read_file(file) : std::string();
        bool all = true;
        for (const auto& t : texts) all = all && text.find(t) != std::string::npos;
        if (all) return text;
        std::this_thread::sleep_for(100ms);
    }
    return text;
}

// The agent in a private home, in its own process group so that it ends with its children.
class Agent {
  public:
    // `wrapper` runs first and execs the rest (e.g. to give the agent a mount of its own);
    // `program` is the agent's path, or a bare name that the wrapper's PATH finds.
    Agent(const kp::test::TempDir& home, std::vector<std::string> extra_env,
          std::vector<std::string> agent_args = {}, bool with_display = true,
          std::vector<std::string> wrapper = {}, std::string program = KP_AGENT_EXE)
        : out_(home.path() / "stdout.txt"),
          err_(home.path() / "stderr.txt"),
          bus_file_(home.path() / "bus.txt") {
        const fs::path runtime = home.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        std::vector<std::string> env{
            "HOME=" + home.str(),
            "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
            "XDG_DATA_HOME=" + (home.path() / "data").string(),
            "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "DISPLAY=" + std::string(with_display ? std::getenv("DISPLAY") : ""),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "KP_TRACE_COMMANDS=1",
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            // WebKit's sandbox cannot start as root in a container; tests only.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        };
        // Update checks and usage reports go to a loopback port nobody listens on unless a test
        // names its own: never to the real hosts.
        const auto given = [&](std::string_view name) {
            for (const auto& e : extra_env)
                if (e.starts_with(name) && e.size() > name.size() && e[name.size()] == '=')
                    return true;
            return false;
        };
        if (!given("KP_TEST_UPDATE_BASE_URL"))
            env.push_back("KP_TEST_UPDATE_BASE_URL=http://127.0.0.1:1");
        if (!given("DRAVIK_USAGE_API_URL"))
            env.push_back("DRAVIK_USAGE_API_URL=https://127.0.0.1:1/usage");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        // A session bus of its own for the tray and notifications (its address is left for the
        // tray test), unless the test names one (another agent's); timeout bounds the run.
        bool bus_given = false;
        for (const auto& e : extra_env)
            bus_given = bus_given || e.starts_with("DBUS_SESSION_BUS_ADDRESS=");
        std::vector<std::string> argv{"/usr/bin/timeout",
                                      "-k",
                                      "5",
                                      "90",
                                      "dbus-run-session",
                                      "--",
                                      "/bin/sh",
                                      "-c",
                                      "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0\" && exec \"$@\"",
                                      bus_file_.string(),
                                      program};
        if (bus_given) argv.erase(argv.begin() + 4, argv.begin() + 6);
        argv.insert(argv.end(), agent_args.begin(), agent_args.end());
        argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const std::string err = err_.string();
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, args[0], &files, &attr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
    }

    ~Agent() {
        if (pid_ <= 0 || exited_) return;
        kill(-pid_, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 50 && !ended; ++i) {
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(100ms);
        }
        // The web view's helpers and the session bus share the group.
        kill(-pid_, SIGKILL);
        if (!ended) waitpid(pid_, nullptr, 0);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Ends the agent and everything in its group at once, as a power cut or kill -9 would.
    void kill_now() {
        if (pid_ <= 0 || exited_) return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
    }
    std::string errors() const { return kp::test::read_file(err_); }

    // The agent's own main window: its largest top-level window (GTK may map small helper
    // windows too), found by the process id that GTK puts on each.
    std::optional<WindowState> window() const {
        const std::string display = std::getenv("DISPLAY");
        const std::string tree = run_text("DISPLAY=" + display + " xwininfo -root -children");
        std::regex child(R"re((0x[0-9a-f]+) "([^"]*)": \([^)]*\)\s+(\d+)x(\d+))re");
        std::optional<WindowState> best;
        for (std::sregex_iterator it(tree.begin(), tree.end(), child), end; it != end; ++it) {
            const std::string id = (*it)[1];
            const std::string pid_text =
                run_text("DISPLAY=" + display + " xprop -id " + id + " _NET_WM_PID");
            auto eq = pid_text.find("= ");
            if (eq == std::string::npos) continue;
            const pid_t owner = std::atoi(pid_text.c_str() + eq + 2);
            if (getpgid(owner) != pid_) continue;
            const int width = std::stoi((*it)[3]), height = std::stoi((*it)[4]);
            if (best && best->width * best->height >= width * height) continue;
            const std::string info = run_text("DISPLAY=" + display + " xwininfo -id " + id);
            auto number = [&](const std::string& label) {
                auto at = info.find(label);
                return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
            };
            WindowState w;
            w.id = id;
            w.name = (*it)[2];
            w.viewable = info.find("Map State: IsViewable") != std::string::npos;
            w.x = number("Absolute upper-left X:");
            w.y = number("Absolute upper-left Y:");
            w.width = width;
            w.height = height;
            best = w;
        }
        return best;
    }

    // Polls the window until the predicate holds.
    bool window_becomes(const std::function<bool(const WindowState&)>& pred,
                        std::chrono::seconds limit = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto w = window();
            if (w && pred(*w)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The exit code once the agent has ended by itself within the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                kill(-pid_, SIGKILL);  // whatever the session left behind
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // gdbus on the agent's session bus; the output, or none when the call failed.
    // The address of the agent's session bus (empty until the bus has started).
    std::string bus_address() const {
        std::string address = fs::exists(bus_file_) ? kp::test::read_file(bus_file_) : "";
        while (!address.empty() && address.back() == '\n') address.pop_back();
        return address;
    }
    std::optional<std::string> gdbus(const std::string& args) const {
        const std::string address = bus_address();
        if (address.empty()) return std::nullopt;
        const std::string cmd =
            "DBUS_SESSION_BUS_ADDRESS='" + address + "' gdbus " + args + " 2>/dev/null";
        FILE* pipe = popen(cmd.c_str(), "r");
        if (!pipe) return std::nullopt;
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        if (pclose(pipe) != 0) return std::nullopt;
        return out;
    }
    // The bus name of the agent's StatusNotifierItem, once it has one (bounded).
    std::optional<std::string> tray_item(std::chrono::seconds limit = 40s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::regex item("'(org\\.kde\\.StatusNotifierItem-[0-9]+-1)'");
        while (std::chrono::steady_clock::now() < deadline) {
            auto names = gdbus(
                "call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.ListNames");
            std::smatch m;
            if (names && std::regex_search(*names, m, item)) return m[1].str();
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }
    // One property of the tray item, in gdbus's text form.
    std::optional<std::string> tray_property(const std::string& item,
                                             const std::string& name) const {
        return gdbus("call --session --dest " + item +
                     " --object-path /StatusNotifierItem --method "
                     "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " +
                     name);
    }
    // A host's gesture on the icon: Activate, SecondaryActivate or ContextMenu at (x, y).
    bool tray_gesture(const std::string& item, const std::string& method, int x, int y) const {
        return gdbus("call --session --dest " + item +
                     " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem." +
                     method + " " + std::to_string(x) + " " + std::to_string(y))
            .has_value();
    }
    std::string output() const { return kp::test::read_file(out_); }
    bool printed(const std::string& line) const {
        return output().find(line + "\n") != std::string::npos;
    }
    bool wait_for(const std::string& line, std::chrono::seconds limit = 40s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (printed(line)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return printed(line);
    }

  private:
    fs::path out_;
    fs::path err_;
    fs::path bus_file_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Polls the predicate until it holds or the limit runs out.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

}  // namespace e2e_detail

using e2e_detail::Agent;
using e2e_detail::eventually;
using e2e_detail::need_display;
using e2e_detail::run_text;
using e2e_detail::wait_for_page_text;
using e2e_detail::WindowState;

}  // namespace kp::test
