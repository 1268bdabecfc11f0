#pragma once

// Counts the calls of the global operator new of the test program (allocation_counter.cpp
// replaces it; add it to the SOURCES of the one test program that wants it), for tests that a
// path allocates nothing, and makes one chosen allocation fail as an exhausted memory would.

#include <cstdint>

namespace TestSupport {

// Allocations so far.
uint64_t AllocationCount();

// The number of allocations made while `body` ran.
template <typename Body>
uint64_t AllocationsDuring(Body body) {
    const uint64_t before = AllocationCount();
    body();
    return AllocationCount() - before;
}

// Makes the allocation `ordinal` allocations from now (0: the next one) fail: operator new
// throws std::bad_alloc, the nothrow forms return null; every other allocation succeeds. A
// negative ordinal takes the failure back. Returns nothing.
void FailAllocation(int64_t ordinal);

// Whether the failure set by the last FailAllocation has happened.
bool AllocationFailed();

}  // namespace TestSupport
