#pragma once
// The agent's one source of the current time, replaceable in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kp {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// The wall clock: what times are shown and reported as. It may jump (NTP, a user's change).
SystemTime now_utc();
// The monotonic clock: what durations within a run are measured on. It never jumps.
SteadyTime now_steady();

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
