/*
 * Holds the process-wide polling state in three relaxed atomics: whether the service runs, whether
 * its polls fail, and the steady-clock time of the last poll. Each one is read and written on its
 * own, with no ordering between them, so a reader may see a new value of one next to an older
 * value of another.
 */
#include "core/polling.hpp"

#include <atomic>

namespace kp {

namespace {
std::atomic<bool> active{false};
std::atomic<bool> failing{false};
// The time is stored as a raw tick count, and 0 stands for the clock's epoch until a first poll is
// noted.
std::atomic<std::chrono::steady_clock::rep> polled_at{0};
}  // namespace

bool polling_active() {
    return active.load(std::memory_order_relaxed);
}
void set_polling_active(bool value) {
    if (value) {
        // A page loaded again starts its service afresh and only says when polls start failing.
        failing.store(false, std::memory_order_relaxed);
        // The exchange makes only an off-to-on change record a poll; turning on a service that is
        // already on leaves the last poll time alone.
        if (!active.exchange(true, std::memory_order_relaxed)) note_poll();
        return;
    }
    active.store(false, std::memory_order_relaxed);
}
bool polling_error() {
    return failing.load(std::memory_order_relaxed);
}
void set_polling_error(bool value) {
    failing.store(value, std::memory_order_relaxed);
}
void note_poll(std::chrono::steady_clock::time_point at) {
    polled_at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}
std::chrono::steady_clock::time_point last_poll() {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(polled_at.load(std::memory_order_relaxed)));
}

}  // namespace kp
