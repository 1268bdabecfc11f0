#pragma once

// Counts the calls of the global operator new of the test program (allocation_counter.cpp
// replaces it), for tests that a path allocates nothing.

#include <cstdint>

namespace PorTest {

// Allocations so far.
uint64_t AllocationCount();

// The number of allocations made while `body` ran.
template <typename Body>
uint64_t AllocationsDuring(Body body) {
    const uint64_t before = AllocationCount();
    body();
    return AllocationCount() - before;
}

}  // namespace PorTest
