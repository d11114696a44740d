// Allocation fault injection, compiled only into the test build of the
// library (SORVEL_TESTING); the shipped objects have none of it.
#ifndef SORVEL_COMMON_ALLOC_TESTING_H
#define SORVEL_COMMON_ALLOC_TESTING_H

#include <cstdint>

namespace sorvel::testing {

// The n-th allocation from now on (1 = the next) fails; 0 disables.
// State is per thread, so tests on separate threads do not interfere.
void fail_nth_allocation(int n);
// Allocations made, and blocks currently held, on this thread.
std::int64_t allocations_made();
std::int64_t blocks_live();

bool allocation_should_fail();
void note_allocated();
void note_released();

} // namespace sorvel::testing

#endif
