/*
 * Passes the replaced forms of operator new through one shared counter before they reach malloc,
 * and the matching deletes straight to free. The call whose place in the count equals g_failAt
 * sets g_failed and gets no memory, which its form reports as an exception or as null.
 * FailAllocation sets that place relative to the current count, which is never reset.
 */
#include "support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
// The count at which the failing allocation stands; UINT64_MAX: none.
std::atomic<uint64_t> g_failAt{UINT64_MAX};
std::atomic<bool> g_failed{false};

// Counts one allocation; true when it is the one to fail.
bool CountAndFail() {
    // fetch_add returns the count before this call, so places start at 0 and no two threads draw
    // the same one.
    const uint64_t ordinal = g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (ordinal != g_failAt.load(std::memory_order_relaxed)) return false;
    g_failed.store(true, std::memory_order_relaxed);
    return true;
}

void* Allocate(std::size_t size) {
    if (CountAndFail()) throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhausted memory, so a size of 0 asks for
    // one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
    if (CountAndFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

namespace TestSupport {
uint64_t AllocationCount() {
    return g_allocations.load(std::memory_order_relaxed);
}

void FailAllocation(int64_t ordinal) {
    g_failed.store(false, std::memory_order_relaxed);
    // With 7 allocations made, ordinal 2 stores 9: the calls that draw 7 and 8 succeed and the one
    // that draws 9 fails.
    g_failAt.store(ordinal < 0 ? UINT64_MAX : AllocationCount() + static_cast<uint64_t>(ordinal),
                   std::memory_order_relaxed);
}

bool AllocationFailed() {
    return g_failed.load(std::memory_order_relaxed);
}
}  // namespace TestSupport

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
