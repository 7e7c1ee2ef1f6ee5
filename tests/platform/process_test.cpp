/*
 * Tests run_process, which takes a program and its argument vector and returns the stdout text,
 * the stderr text and the exit code, or an error string when the program cannot start. The tests
 * show that each argument reaches the program as one argv entry with no shell parsing, that both
 * streams are drained even when they are large, and that a failed start reports the system's error
 * text.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

#include "platform/process.hpp"

namespace kp::platform {
namespace {

TEST(RunProcess, ArgumentsArriveWholeAndAreNeverShellSyntax) {
    test::TempDir dir;
    const std::string marker = (dir.path() / "ran").string();
    // With sh -c, "sh" becomes $0 and the remaining strings become $1 onward; the script prints
    // each of them followed by "|".
    const std::vector<std::string> args = {"-c",
                                           "printf '%s|' \"$@\"; printf 'oops' >&2; exit 3",
                                           "sh",
                                           "two words",
                                           "$(touch " + marker + ")",
                                           "",
                                           "a;b"};
    auto run = run_process("sh", args);
    ASSERT_TRUE(run) << run.error();
    // Trace: "two words|", then the $(touch ...) text unchanged, then "|" for the empty argument,
    // then "a;b|".
    EXPECT_EQ(run->out, "two words|$(touch " + marker + ")||a;b|");
    EXPECT_EQ(run->err, "oops");
    EXPECT_EQ(run->exit_code, 3);
    // The marker file does not exist, which proves the $(touch ...) text was never executed.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, OutputLargerThanAPipeIsCollectedFromBothStreams) {
    // Both outputs are larger than a pipe's default buffer on Linux. If one stream were read only
    // after the other finished, the child would block on the unread one.
    auto run = run_process("sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out.size(), 300000u);
    EXPECT_EQ(run->err.size(), 200000u);
    EXPECT_EQ(run->exit_code, 0);
}

TEST(RunProcess, AProgramThatCannotStartIsTheSystemsText) {
    // The program name exists nowhere on PATH, so it cannot start.
    auto missing = run_process("kp-no-such-program-anywhere", {});
    ASSERT_FALSE(missing);
    // The error is the system's text for error 2, followed by its number.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kp::platform
