#pragma once
// Watches what operator new hands out while a probe lives: the most bytes held at once beyond
// what was held when it started. The render suite's binary replaces the global allocation
// functions for this (allocation_probe.cpp); C libraries' own malloc is not counted.
#include <cstddef>

namespace kp::test {

class AllocationProbe {
  public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t peak_bytes() const;
};

}  // namespace kp::test
