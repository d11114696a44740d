/*
 * Keeps per-thread counters behind allocation failure injection and leak checks in tests.
 */
#include "common/alloc_testing.h"

namespace sorvel::testing {

namespace {
thread_local int countdown = 0;
thread_local std::int64_t made = 0;
thread_local std::int64_t live = 0;
} // namespace

void fail_nth_allocation(int n) { countdown = n; }
std::int64_t allocations_made() { return made; }
std::int64_t blocks_live() { return live; }

bool allocation_should_fail() {
    if (countdown <= 0) return false;
    // After fail_nth_allocation(2), the first request leaves 1 and proceeds, the second reaches 0
    // and fails, and later ones proceed.
    return --countdown == 0;
}

void note_allocated() {
    ++made;
    ++live;
}

void note_released() { --live; }

} // namespace sorvel::testing
