#include "core/polling.hpp"

#include <atomic>

namespace kp {

namespace {
std::atomic<bool> active{false};
std::atomic<bool> failing{false};
}  // namespace

bool polling_active() {
    return active.load(std::memory_order_relaxed);
}
void set_polling_active(bool value) {
    active.store(value, std::memory_order_relaxed);
}
bool polling_error() {
    return failing.load(std::memory_order_relaxed);
}
void set_polling_error(bool value) {
    failing.store(value, std::memory_order_relaxed);
}

}  // namespace kp
