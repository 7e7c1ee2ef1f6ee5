#pragma once
// The agent's one source of the current time, replaceable in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kp {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime now_utc();

// Replaces the clock (nullptr restores the system clock). Tests only.
void set_clock_for_tests(std::function<SystemTime()> clock);

// "2026-01-02T03:04:05.120+00:00": fraction left out, or 3, 6 or 9 digits as needed.
std::string rfc3339_utc(SystemTime t);

// Whole seconds since the Unix epoch.
std::int64_t unix_seconds(SystemTime t);

// "%Y-%m-%d %H:%M:%S" in UTC.
std::string ymd_hms_utc(SystemTime t);

}  // namespace kp
