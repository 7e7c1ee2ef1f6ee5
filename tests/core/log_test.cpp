/*
 * Tests the UTC timestamp formatters and the in-memory log. The timestamp tests cover RFC 3339
 * text with only the fraction digits needed, and calendar fields at edge dates. The buffer tests
 * cover a bounded list of recent lines, the cutting of oversized lines, and printing into a pipe
 * no one reads. The clock, the stdout sink and the broken-buffer switch are shared hooks, so the
 * fixture clears the buffer before each test and undoes every hook afterwards.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "core/log.hpp"

namespace kp {
namespace {

using namespace std::chrono;

// Adds whole seconds and nanoseconds, then converts to the system clock's tick with duration_cast,
// which truncates toward zero.
SystemTime at(std::int64_t seconds, std::int64_t nanos) {
    return SystemTime(duration_cast<system_clock::duration>(seconds * 1s + nanoseconds(nanos)));
}

TEST(Rfc3339, FractionDigitsFollowThePrecisionNeeded) {
    const std::int64_t base = 1767323045;  // 2026-01-02T03:04:05Z
    // Digits come in groups of three: 120 ms gives .120, 123456 µs gives six digits, and any
    // nonzero digit below a microsecond needs all nine.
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

// The calendar fields come from <chrono> alone (no gmtime): leap days, the years around the
// epoch and a second before it.
TEST(UtcFields, CalendarEdges) {
    // The case -1 s plus 500 ms is half a second before the epoch, so the seconds show the
    // previous day's last second while the fraction reads .500.
    const struct {
        std::int64_t seconds, nanos;
        const char* rfc3339;
        const char* ymd_hms;
    } cases[] = {
        {1709164800, 0, "2024-02-29T00:00:00+00:00", "2024-02-29 00:00:00"},
        {951868799, 0, "2000-02-29T23:59:59+00:00", "2000-02-29 23:59:59"},
        {0, 0, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00"},
        {-1, 500'000'000, "1969-12-31T23:59:59.500+00:00", "1969-12-31 23:59:59"},
        {4102444800, 0, "2100-01-01T00:00:00+00:00", "2100-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_utc(at(c.seconds, c.nanos)), c.rfc3339) << c.seconds;
        EXPECT_EQ(ymd_hms_utc(at(c.seconds, c.nanos)), c.ymd_hms) << c.seconds;
    }
}

class LogBufferTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_log_for_tests(); }
    // Runs even after a failed assertion, so no hook left set by one test reaches the next.
    void TearDown() override {
        break_log_for_tests(false);
        set_clock_for_tests(nullptr);
        clear_log_for_tests();
    }
};

TEST_F(LogBufferTest, EmptyAtFirstThenLinesCarryTheTimestampAndMessageUnchanged) {
    EXPECT_TRUE(latest_log_lines().empty());
    set_clock_for_tests([] { return at(1767323045, 0); });
    // An empty message still makes a line, and a newline inside a message stays within one entry
    // instead of splitting it.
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
    // While broken, adds are dropped and reads return empty, but lines already held survive and
    // come back once the buffer is repaired.
    break_log_for_tests(true);
    add_log("dropped");
    EXPECT_TRUE(latest_log_lines().empty());
    break_log_for_tests(false);
    auto lines = latest_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] kept"));
}

// Outside input (a job payload, an answer) can be megabytes: every line is cut at 64 KiB,
// on a character boundary, with the number of bytes left out.
TEST_F(LogBufferTest, LongLinesAreCutWithTheCountLeftOut) {
    set_clock_for_tests([] { return at(1767323045, 0); });
    const std::string prefix = "[2026-01-02T03:04:05+00:00] ";
    std::vector<std::string> printed;
    set_stdout_sink_for_tests([&](std::string_view line) { printed.emplace_back(line); });
    // fits is exactly the limit and must pass untouched; huge is far over it; accents fills twice
    // the limit with two-byte characters.
    const std::string fits(kMaxLogLineBytes, 'a');
    const std::string huge(50'000'000, 'b');
    std::string accents;
    while (accents.size() < 2 * kMaxLogLineBytes) accents += "\xC3\xA9";  // é
    // print_line goes to stdout only, while log_both also adds to the buffer, which is why the
    // buffer later holds one line.
    print_line(fits);
    log_both(huge);
    print_line(accents);
    set_stdout_sink_for_tests(nullptr);

    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0], fits);
    for (const auto& line : {printed[1], printed[2]}) {
        EXPECT_LE(line.size(), kMaxLogLineBytes);
        // Cut lines, marker included, end up within 64 bytes below the limit.
        EXPECT_GT(line.size(), kMaxLogLineBytes - 64);
    }
    // The count left out is the input size minus the bytes kept before the marker.
    const std::size_t kept_huge = printed[1].find("… (");
    EXPECT_EQ(printed[1].substr(kept_huge),
              fmt::format("… ({} bytes left out)", huge.size() - kept_huge));
    EXPECT_EQ(printed[1].substr(0, kept_huge), huge.substr(0, kept_huge));
    // The accents are cut between two characters, never inside one.
    const std::size_t kept_accents = printed[2].find("… (");
    // Every character is two bytes, so an even cut point shows that no character was split.
    EXPECT_EQ(kept_accents % 2, 0u);
    EXPECT_EQ(printed[2].substr(0, kept_accents), accents.substr(0, kept_accents));

    auto lines = latest_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), kMaxLogLineBytes);
    const std::size_t kept_log = lines[0].find("… (");
    EXPECT_EQ(lines[0].substr(0, kept_log), (prefix + huge).substr(0, kept_log));
    // The buffer cuts the whole stamped line, so its count includes the timestamp prefix.
    EXPECT_EQ(lines[0].substr(kept_log),
              fmt::format("… ({} bytes left out)", prefix.size() + huge.size() - kept_log));
}

// An agent started with its output piped into a reader that has gone away keeps running.
TEST(PrintLine, AClosedOutputNeitherFailsNorEndsTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writing to a pipe with no reader raises SIGPIPE, which would end the child by signal by
    // default; WIFEXITED below shows that it did not.
    close(fds[0]);  // no reader from the start
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        print_line("nobody reads this");
        log_both("nor this");
        // Exit code 3 means the log_both line did not reach the buffer.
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
