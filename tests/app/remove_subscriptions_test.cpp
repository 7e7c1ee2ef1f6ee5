// The program's --remove-spooler-subscriptions, run as the real program against a spooler of the
// test's own: it cancels the agent's marked subscriptions and leaves every other one alone, and
// it refuses while this user's agent holds its lock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/remove_subscriptions.hpp"
#include "platform/instance_lock.hpp"
#include "platform/printers.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// The program with the option, in a home of its own, without a display: it must open no window.
Ran run_program(const fs::path& home, const std::string& data_home, const std::string& server) {
#ifndef KP_AGENT_EXE
    (void)home, (void)data_home, (void)server;
    return {};
#else
    std::vector<std::string> env{
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + data_home,
        "CUPS_SERVER=" + server,
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        // Were the option not taken, the agent's start must reach no outside host.
        "KP_TEST_UPDATE_BASE_URL=http://127.0.0.1:1",
        "DRAVIK_USAGE_API_URL=https://127.0.0.1:1/usage",
    };
    std::vector<std::string> argv{
        "/usr/bin/timeout", "-k", "5", "60", KP_AGENT_EXE, std::string(kRemoveSubscriptionsArg)};
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const fs::path out = home / "out.txt", err = home / "err.txt";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Ran ran;
    if (posix_spawn(&pid, args[0], &files, nullptr, args.data(), envp.data()) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&files);
    ran.out = fs::exists(out) ? test::read_file(out) : "";
    ran.err = fs::exists(err) ? test::read_file(err) : "";
    return ran;
#endif
}

// Another process of this user that holds the agent's lock, as a running agent does.
class LockHolder {
  public:
    explicit LockHolder(const std::string& folder) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            auto lock = platform::take_instance_lock(folder);
            const char said = lock && *lock == platform::InstanceLock::Taken ? 'y' : 'n';
            (void)!::write(ready[1], &said, 1);
            char c;
            (void)!::read(hold[0], &c, 1);  // until the test lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release_ = hold[1];
        char said = 'n';
        taken_ = ::read(ready[0], &said, 1) == 1 && said == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool taken() const { return taken_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool taken_ = false;
};

// libcups keeps its server per thread: every call to the test's spooler runs on a fresh one.
template <class F>
auto on_fresh_thread(F body) {
    decltype(body()) result{};
    std::thread([&] { result = body(); }).join();
    return result;
}

std::vector<std::string> marks_left() {
    std::vector<std::string> marks;
    auto all = platform::my_spool_subscriptions();
    EXPECT_TRUE(all) << (all ? "" : all.error().text);
    if (all)
        for (const auto& s : *all) marks.push_back(s.mark);
    std::sort(marks.begin(), marks.end());
    return marks;
}

TEST(RemoveSpoolerSubscriptions, CancelsOnlyTheAgentsMarkedOnesAndNeverUnderARunningAgent) {
#ifndef KP_AGENT_EXE
    GTEST_SKIP() << "built without the program";
#endif
    KP_REQUIRE_SPOOLER();
    // Its own spooler: the shared one holds the other tests' subscriptions of the same user.
    test::OwnSpooler own;
    ASSERT_TRUE(own.ok());
    test::ScopedEnv server("CUPS_SERVER", own.socket());
    test::TempDir home;
    const std::string data_home = (home.path() / "data").string();
    const std::string folder = data_home + "/korvana-printer";

    const std::vector<std::string> marks{"korvana-printer 0123456789abcdef",
                                         "korvana-printer 9f00e1d2c3b4a596", "", "other-app 1234"};
    const std::vector<std::string> others{"", "other-app 1234"};
    ASSERT_TRUE(on_fresh_thread([&] {
        for (const auto& m : marks)
            if (!platform::create_spool_subscription(std::chrono::seconds(0), m)) return false;
        return true;
    }));
    auto everything = marks;
    std::sort(everything.begin(), everything.end());
    ASSERT_EQ(on_fresh_thread(marks_left), everything);

    {
        LockHolder agent(folder);
        ASSERT_TRUE(agent.taken());
        const Ran refused = run_program(home.path(), data_home, own.socket());
        EXPECT_EQ(refused.status, kAgentRuns) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("runs for this user: quit it first"), std::string::npos)
            << refused.err;
        EXPECT_EQ(on_fresh_thread(marks_left), everything);
    }

    const Ran unreachable =
        run_program(home.path(), data_home, (home.path() / "no-spooler.sock").string());
    EXPECT_EQ(unreachable.status, kSpoolerProblem) << unreachable.out << unreachable.err;
    EXPECT_NE(unreachable.err.find("Nothing was cancelled"), std::string::npos) << unreachable.err;
    EXPECT_EQ(on_fresh_thread(marks_left), everything);

    const Ran removed = run_program(home.path(), data_home, own.socket());
    EXPECT_EQ(removed.status, kRemovedAll) << removed.out << removed.err;
    EXPECT_EQ(removed.out,
              "Cancelled 2 print spooler subscriptions of korvana-printer for this user.\n");
    EXPECT_EQ(on_fresh_thread(marks_left), others);

    // Again after the data folder was removed: nothing to do, and the folder is not made again.
    fs::remove_all(data_home);
    const Ran again = run_program(home.path(), data_home, own.socket());
    EXPECT_EQ(again.status, kRemovedAll) << again.out << again.err;
    EXPECT_NE(again.out.find("No print spooler subscriptions of korvana-printer"),
              std::string::npos)
        << again.out;
    EXPECT_FALSE(fs::exists(data_home));
    EXPECT_EQ(on_fresh_thread(marks_left), others);
}

}  // namespace
}  // namespace kp
