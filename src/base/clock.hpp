#pragma once
// The agent's one source of the current time, replaceable in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kp {

using SystemTime = std::chrono::system_clock::time_point;

// The monotonic clock: what durations within a run are measured on. It never jumps with the
// wall clock and, once the platform's source is set, goes on while the machine sleeps, as the
// spooler's leases and a ticket's minutes do.
struct MonotonicClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;
    static time_point now();
};
using SteadyTime = MonotonicClock::time_point;

// The wall clock: what times are shown and reported as. It may jump (NTP, a user's change).
SystemTime now_utc();
SteadyTime now_steady();

// Where the monotonic clock reads its time: the platform's clock that counts time asleep, set
// once at start. Until then it is the process's steady clock, which stops while the machine
// sleeps.
void set_monotonic_source(std::chrono::nanoseconds (*source)());

// Replaces the wall clock (nullptr restores the system clock). Tests only. While no monotonic
// clock is set, the monotonic clock follows this one, so a test that moves time moves both.
void set_clock_for_tests(std::function<SystemTime()> clock);
// Replaces the monotonic clock (nullptr restores it), so wall-clock jumps can be tested.
void set_steady_clock_for_tests(std::function<SteadyTime()> clock);

// "2026-01-02T03:04:05.120+00:00": fraction left out, or 3, 6 or 9 digits as needed.
std::string rfc3339_utc(SystemTime t);

// Whole seconds since the Unix epoch.
std::int64_t unix_seconds(SystemTime t);

// "%Y-%m-%d %H:%M:%S" in UTC.
std::string ymd_hms_utc(SystemTime t);

}  // namespace kp
