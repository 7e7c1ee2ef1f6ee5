#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "base/clock.hpp"
#include "core/log.hpp"

namespace kp {
namespace {

using namespace std::chrono;

SystemTime at(std::int64_t seconds, std::int64_t nanos) {
    return SystemTime(duration_cast<system_clock::duration>(seconds * 1s + nanoseconds(nanos)));
}

TEST(Rfc3339, FractionDigitsFollowThePrecisionNeeded) {
    const std::int64_t base = 1767323045;  // 2026-01-02T03:04:05Z
    struct Case {
        std::int64_t nanos;
        const char* text;
    } cases[] = {
        {0, "2026-01-02T03:04:05+00:00"},
        {120'000'000, "2026-01-02T03:04:05.120+00:00"},
        {123'456'000, "2026-01-02T03:04:05.123456+00:00"},
        {123'456'700, "2026-01-02T03:04:05.123456700+00:00"},
        {1, "2026-01-02T03:04:05.000000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(base, c.nanos)), c.text) << c.nanos;
}

class LogBufferTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_log_for_tests(); }
    void TearDown() override {
        break_log_for_tests(false);
        set_clock_for_tests(nullptr);
        clear_log_for_tests();
    }
};

TEST_F(LogBufferTest, EmptyAtFirstThenLinesCarryTheTimestampAndMessageUnchanged) {
    EXPECT_TRUE(latest_log_lines().empty());
    set_clock_for_tests([] { return at(1767323045, 0); });
    add_log("");
    add_log("two\nlines");
    auto lines = latest_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[2026-01-02T03:04:05+00:00] ");
    EXPECT_EQ(lines[1], "[2026-01-02T03:04:05+00:00] two\nlines");
}

TEST_F(LogBufferTest, The201stLinePushesOutTheFirst) {
    for (int i = 1; i <= 201; ++i) add_log("line " + std::to_string(i));
    auto lines = latest_log_lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_TRUE(lines.front().ends_with("] line 2"));
    EXPECT_TRUE(lines.back().ends_with("] line 201"));
}

TEST_F(LogBufferTest, ABrokenBufferDropsLinesAndReadsEmpty) {
    add_log("kept");
    break_log_for_tests(true);
    add_log("dropped");
    EXPECT_TRUE(latest_log_lines().empty());
    break_log_for_tests(false);
    auto lines = latest_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] kept"));
}

// An agent started with its output piped into a reader that has gone away keeps running.
TEST(PrintLine, AClosedOutputNeitherFailsNorEndsTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // no reader from the start
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        print_line("nobody reads this");
        log_both("nor this");
        _exit(latest_log_lines().size() == 1 ? 0 : 3);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kp
