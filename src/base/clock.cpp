#include "base/clock.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kp {

namespace {
std::mutex clock_mutex;
std::function<SystemTime()> clock_override;

std::tm utc_fields(std::time_t secs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

// Splits a time point into whole seconds and the nanoseconds past them (both floor-wise).
void split(SystemTime t, std::int64_t& secs, std::int64_t& nanos) {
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
        if (clock_override) return clock_override();
    }
    return std::chrono::system_clock::now();
}

void set_clock_for_tests(std::function<SystemTime()> clock) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(clock);
}

std::string rfc3339_utc(SystemTime t) {
    std::int64_t secs = 0, nanos = 0;
    split(t, secs, nanos);
    std::tm tm = utc_fields(static_cast<std::time_t>(secs));
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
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
    std::tm tm = utc_fields(static_cast<std::time_t>(unix_seconds(t)));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace kp
