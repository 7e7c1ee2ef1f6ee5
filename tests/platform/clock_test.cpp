// The clock the agent measures its durations on counts the time the machine slept. A machine
// that slept is stood in for by a time namespace whose boot clock is a day and more ahead of
// its monotonic clock, as after a long sleep.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/clock.hpp"
#include "platform/clock.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

constexpr long kSleptSeconds = 100000;

std::chrono::nanoseconds monotonic() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Run only inside the namespace below: prints how far the agent's clock is ahead of the
// monotonic one, in whole seconds.
TEST(MonotonicSource, SaysHowFarItIsAheadOfTheMonotonicClock) {
    if (!std::getenv("KP_SAY_SLEEP")) GTEST_SKIP() << "run by CountsTheTimeTheMachineSlept";
    set_monotonic_source(&platform::time_since_boot);
    const auto ahead = now_steady().time_since_epoch() - monotonic();
    std::printf(
        "ahead=%lld\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ahead).count()));
}

TEST(MonotonicSource, CountsTheTimeTheMachineSlept) {
    std::string self(4096, '\0');
    const auto n = ::readlink("/proc/self/exe", self.data(), self.size());
    ASSERT_GT(n, 0);
    self.resize(static_cast<std::size_t>(n));
    const std::string run =
        "KP_SAY_SLEEP=1 unshare --time --boottime " + std::to_string(kSleptSeconds) + " '" + self +
        "' --gtest_filter=MonotonicSource.SaysHowFarItIsAheadOfTheMonotonicClock"
        " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(run.c_str(), "r")) {
        char buf[512];
        while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, got);
        ::pclose(pipe);
    }
    const auto at = out.find("ahead=");
    if (at == std::string::npos)
        KP_SKIP_OR_FAIL("no time namespace could be made (unshare --time):\n" << out);
    const long ahead = std::stol(out.substr(at + 6));
    EXPECT_GE(ahead, kSleptSeconds - 5);
    EXPECT_LE(ahead, kSleptSeconds + 5);
}

}  // namespace
}  // namespace kp
