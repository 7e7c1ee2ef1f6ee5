/*
 * Supplies the agent's wall-clock and monotonic time and formats wall-clock times as UTC text. One
 * mutex guards the two test overrides and the monotonic source pointer, and every read and write
 * of them takes it. now_steady takes the first of these that is set: the steady override, the
 * wall-clock override, the platform source. Failing all three it reads std::chrono::steady_clock.
 * The formatters split a time point into floored seconds and nanoseconds, then turn the seconds
 * into calendar fields with <chrono>'s civil calendar.
 */
#include "base/clock.hpp"

#include <cstdio>
#include <mutex>

namespace kp {

namespace {
std::mutex clock_mutex;
std::function<SystemTime()> clock_override;
std::function<SteadyTime()> steady_override;
std::chrono::nanoseconds (*monotonic_source)() = nullptr;

struct UtcFields {
    int year, month, day, hour, minute, second;
};

// The civil calendar of <chrono>: the same on every platform, no thread-unsafe gmtime.
UtcFields utc_fields(std::int64_t secs) {
    using namespace std::chrono;
    const sys_seconds t{seconds(secs)};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(unsigned(ymd.month())),
            static_cast<int>(unsigned(ymd.day())),
            static_cast<int>(hms.hours().count()),
            static_cast<int>(hms.minutes().count()),
            static_cast<int>(hms.seconds().count())};
}

// Splits a time point into whole seconds and the nanoseconds past them (both floor-wise).
void split(SystemTime t, std::int64_t& secs, std::int64_t& nanos) {
    // C++ division truncates toward zero, so times before the epoch need the correction below. For
    // 0.25 s before the epoch, ns = -250000000 first gives secs 0 and nanos -250000000, then secs
    // -1 and nanos 750000000.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
}
}  // namespace

SystemTime now_utc() {
    {
        std::lock_guard lock(clock_mutex);
        // The override runs while the non-recursive mutex is held, so it must not call back into
        // these clock functions.
        if (clock_override) return clock_override();
    }
    return std::chrono::system_clock::now();
}

SteadyTime now_steady() {
    {
        std::lock_guard lock(clock_mutex);
        if (steady_override) return steady_override();
        if (clock_override)
            return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(
                clock_override().time_since_epoch()));
        if (monotonic_source) return SteadyTime(monotonic_source());
    }
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
}

MonotonicClock::time_point MonotonicClock::now() {
    return now_steady();
}

void set_monotonic_source(std::chrono::nanoseconds (*source)()) {
    std::lock_guard lock(clock_mutex);
    monotonic_source = source;
}

void set_clock_for_tests(std::function<SystemTime()> clock) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(clock);
}

void set_steady_clock_for_tests(std::function<SteadyTime()> clock) {
    std::lock_guard lock(clock_mutex);
    steady_override = std::move(clock);
}

std::string rfc3339_utc(SystemTime t) {
    std::int64_t secs = 0, nanos = 0;
    split(t, secs, nanos);
    const UtcFields f = utc_fields(secs);
    char buf[64];
    // snprintf returns the number of characters written, which becomes the string's length.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day,
                          f.hour, f.minute, f.second);
    std::string out(buf, static_cast<std::size_t>(n));
    // The fraction uses the fewest of 3, 6 or 9 digits that keep it exact: 120000000 ns prints
    // ".120", 120500000 prints ".120500" and 1 ns prints ".000000001".
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        }
        out += buf;
    }
    out += "+00:00";
    return out;
}

std::int64_t unix_seconds(SystemTime t) {
    std::int64_t secs = 0, nanos = 0;
    split(t, secs, nanos);
    return secs;
}

std::string ymd_hms_utc(SystemTime t) {
    // Unlike rfc3339_utc the fraction is dropped and seconds are floored, so 59.9 s past a minute
    // still shows second 59.
    const UtcFields f = utc_fields(unix_seconds(t));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return buf;
}

}  // namespace kp
