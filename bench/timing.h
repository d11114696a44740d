// Clocks, fault counts and medians for the benchmark's own measurement
// loops (the placement and copy sweeps, the fresh-process runs), which time
// batches themselves so that nothing in the loop allocates.
#ifndef SORVEL_BENCH_TIMING_H
#define SORVEL_BENCH_TIMING_H

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include <sys/resource.h>

namespace sorvel::bench {

inline double now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Minor page faults of the calling thread so far.
inline long thread_minor_faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// The median of `v` (reordered); 0 when empty.
inline double median(std::vector<double> &v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2 == 1) return *mid;
    return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

// Keeps the compiler from dropping work whose result nobody reads.
inline void keep(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

} // namespace sorvel::bench

#endif
