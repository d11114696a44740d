// Sweeps over where bytes lie: the library against the floor with the
// caller's frame at 256 places in a page, and the library's own block copy
// loop against glibc's memcpy at 256 distances between source and destination.
#ifndef SORVEL_BENCH_SWEEPS_H
#define SORVEL_BENCH_SWEEPS_H

#include <cstddef>

#include "frames.h"

namespace sorvel::bench {

constexpr int PLACEMENTS = 256;

// Page offset of placement k: every 16-byte slot of the page once, each at a
// different offset within its slot.
constexpr std::size_t placement_offset(int k) { return static_cast<std::size_t>(16 * k + k % 16); }

struct placement_result {
    double median_ratio = 0, worst_ratio = 0; // library / floor over the placements
    double worst_offset = 0;                  // the page offset of the worst
    double floor_ns = 0, library_ns = 0;      // per call, medians over all placements
};

// The floor copies into a destination with the source's page offset, the
// placement every copy routine handles best, so its time does not depend on
// the placement; the library gets the frame at each placement in turn.
placement_result placement_sweep(const bench_frame &f);

struct copy_result {
    double memcpy_median = 0, memcpy_worst = 0; // bytes per second over the placements
    double own_median = 0, own_worst = 0;
};

copy_result copy_sweep(std::size_t size);

} // namespace sorvel::bench

#endif
