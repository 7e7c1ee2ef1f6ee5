#pragma once
// The machine's clock for durations: it counts the time the machine spends asleep and does not
// follow changes of the time of day.
#include <chrono>

namespace kp::platform {

// Time since the machine started, time asleep included (Linux CLOCK_BOOTTIME; on Windows the
// interrupt time, which counts sleep too).
std::chrono::nanoseconds time_since_boot();

}  // namespace kp::platform
