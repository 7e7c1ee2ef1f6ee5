// Starts the real agent under Xvfb and proves the page <-> native bridge: the page's start-up
// calls reach the dispatcher and their replies come back, and a page of another origin is
// refused. Needs DISPLAY (scripts/test-services/xvfb.sh); under CI a missing display fails.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool need_display() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return true;
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") {
        ADD_FAILURE() << "DISPLAY is not set: the Xvfb test service did not start";
        return false;
    }
    return false;
}

// The agent in a private home, in its own process group so that it ends with its children.
class Agent {
  public:
    Agent(const kp::test::TempDir& home, std::vector<std::string> extra_env)
        : out_(home.path() / "stdout.txt") {
        const fs::path runtime = home.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        std::vector<std::string> env{
            "HOME=" + home.str(),
            "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
            "XDG_DATA_HOME=" + (home.path() / "data").string(),
            "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "DISPLAY=" + std::string(std::getenv("DISPLAY")),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "KP_TRACE_COMMANDS=1",
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            // WebKit's sandbox cannot start as root in a container; tests only.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        };
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        // A session bus of its own for the tray and notifications; timeout bounds the run.
        std::vector<std::string> argv{"/usr/bin/timeout", "-k", "5",         "60",
                                      "dbus-run-session", "--", KP_AGENT_EXE};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const std::string err = (home.path() / "stderr.txt").string();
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
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(100ms);
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    bool started() const { return pid_ > 0; }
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
    pid_t pid_ = -1;
};

TEST(ShellE2E, PageCallsReachTheDispatcherAndRepliesReturn) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    kp::test::TempDir home;
    Agent agent(home, {});
    ASSERT_TRUE(agent.started());

    // Each page makes a call that needs the reply of an earlier one: the placeholder reads the
    // autostart state after get_app_version has answered; the settings page reads the settings
    // from the path that get_config_path_command answered.
#ifdef KP_PAGE_IS_PLACEHOLDER
    ASSERT_TRUE(agent.wait_for("Autostart enabled: false")) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find("command: get_app_version\n"), std::string::npos) << out;
    EXPECT_NE(out.find("command: is_autostart_enabled\n"), std::string::npos) << out;
#else
    ASSERT_TRUE(agent.wait_for("command: get_config")) << agent.output();
    const std::string out = agent.output();
    EXPECT_LT(out.find("command: get_config_path_command\n"), out.find("command: get_config\n"))
        << out;
#endif
    EXPECT_EQ(out.find("Refused"), std::string::npos) << out;
    EXPECT_EQ(out.find("Page failed to load"), std::string::npos) << out;
    // Fonts, styles and scripts all come from the embedded table.
    EXPECT_EQ(out.find("Outside request:"), std::string::npos) << out;
    // Inline scripts are blocked by the page's content-security policy header.
    EXPECT_EQ(out.find("command: greet\n"), std::string::npos) << out;

    if (const char* shot = std::getenv("KP_E2E_SCREENSHOT")) {
        std::this_thread::sleep_for(1s);
        std::string cmd = "import -window root '" + std::string(shot) + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

TEST(ShellE2E, APageOfAnotherOriginIsRefused) {
    if (!need_display()) GTEST_SKIP() << "no DISPLAY";
    httplib::Server server;
    std::atomic<bool> posted{false};
    std::string bridge_seen;
    std::mutex mutex;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<!doctype html><html><body><script>
const seen = typeof window.korvana;
try {
  window.webkit.messageHandlers.korvana.postMessage(JSON.stringify(
    {id: 1, token: "guess", command: "get_app_version", args: {}}));
} catch (e) {}
fetch("/posted?korvana=" + seen);
</script></body></html>)",
                        "text/html");
    });
    server.Get("/posted", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        bridge_seen = req.get_param_value("korvana");
        posted = true;
        res.set_content("ok", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    kp::test::TempDir home;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    {
        Agent agent(home, {"KP_TEST_START_URL=" + url});
        ASSERT_TRUE(agent.started());
        const std::string refusal =
            "Refused a command call from another origin: http://127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(agent.wait_for(refusal)) << agent.output();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!posted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(posted);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(bridge_seen, "undefined");  // the bridge script is only in the own page
        }
        EXPECT_EQ(agent.output().find("command: "), std::string::npos) << agent.output();
        // Traced runs name loads from elsewhere; the own page's test relies on that.
        EXPECT_TRUE(agent.printed("Outside request: " + url)) << agent.output();
    }
    server.stop();
    serving.join();
}

}  // namespace
