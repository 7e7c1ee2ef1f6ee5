/*
 * Reports the time since boot from CLOCK_BOOTTIME, which keeps counting while the system is
 * suspended.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace kp::platform {

std::chrono::nanoseconds time_since_boot() {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace kp::platform
