/*
 * Keeps one process-wide transport override behind a mutex; current_raw_transport returns a copy
 * of it when set, otherwise the default print function.
 */
#include "render/raw_transport_seam.hpp"

#include <mutex>

namespace kp {

namespace {
std::mutex g_mutex;
RawTransport g_override;
}  // namespace

RawTransport current_raw_transport() {
    {
        std::lock_guard lock(g_mutex);
        if (g_override) return g_override;
    }
    return &default_print_raw;
}

void set_raw_transport_for_tests(RawTransport transport) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(transport);
}

}  // namespace kp
