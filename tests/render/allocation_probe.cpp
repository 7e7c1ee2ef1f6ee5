/*
 * Replaces the global operator new and delete forms defined here with a malloc-backed allocator
 * that writes each block's size into a header, so the running count of live bytes stays exact.
 * While at least one AllocationProbe exists, each allocation also raises a shared peak, measured
 * from the live count captured when the newest probe was constructed. Constructing a probe resets
 * that peak, and peak_bytes reads it.
 */
#include "allocation_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Each block carries its size in front, so every release knows what it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> base{0};
std::atomic<int> probes{0};

void* take(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) return nullptr;
    *static_cast<std::size_t*>(block) = size;
    // fetch_add returns the old total, so adding size again gives the total that includes this
    // block.
    const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
    if (probes.load(std::memory_order_relaxed) > 0) {
        const std::size_t start = base.load(std::memory_order_relaxed);
        // Live can fall below base after frees of blocks taken before the probe, so the difference
        // is clamped at zero; base 1000 and live 1500 give 500.
        const std::size_t above = now > start ? now - start : 0;
        std::size_t seen = peak.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once peak holds this value or a larger
        // one stored by another thread.
        while (above > seen && !peak.compare_exchange_weak(seen, above)) {
        }
    }
    return static_cast<char*>(block) + kHeader;
}

void give(void* p) {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    // Subtracts the size recorded by take, which is why the sized forms below can drop their size
    // argument.
    live.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

void* take_or_throw(std::size_t size) {
    void* p = take(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) {
    return take_or_throw(size);
}
void* operator new[](std::size_t size) {
    return take_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return take(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return take(size);
}
void operator delete(void* p) noexcept {
    give(p);
}
void operator delete[](void* p) noexcept {
    give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    give(p);
}

namespace kp::test {

AllocationProbe::AllocationProbe() {
    // Base is captured before probes is raised, so every allocation counted toward the peak is
    // measured from this moment.
    base.store(live.load());
    peak.store(0);
    probes.fetch_add(1);
}

AllocationProbe::~AllocationProbe() {
    probes.fetch_sub(1);
}

std::size_t AllocationProbe::peak_bytes() const {
    return peak.load();
}

}  // namespace kp::test
