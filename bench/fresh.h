// Long frames in a fresh process: a child of the benchmark prepares its
// frames and buffers, then opens the parsers, and from then on the host
// allocates nothing. The heap then lies as an ordinary host leaves it, with
// nothing of the host's above the library's buffers, which the benchmark's
// own process cannot show (its allocations sit everywhere).
#ifndef SORVEL_BENCH_FRESH_H
#define SORVEL_BENCH_FRESH_H

#include <string>

namespace sorvel::bench {

struct fresh_result {
    bool ok = false;
    // Per call: the median over the repetitions (the median across threads
    // when there are several).
    double floor_ns = 0, library_ns = 0;
    // Minor page faults per call, over all timed calls.
    double floor_faults = 0, library_faults = 0;
    double frame_bytes = 0; // per call, on average
    double load1 = 0;       // load average (1 minute) when the child started
    int threads = 1;
    int repetitions = 0;
};

// Runs the case (a LARGE_SIZES name or a STREAMS name) with `threads`
// instances on as many threads in a new process of the program at `self`.
fresh_result run_fresh(const std::string &self, const std::string &fixture_dir, const std::string &case_name,
                       int threads);

// The child: what `self FIXTURE_DIR --fresh CASE THREADS` runs. Prints one
// line of results on standard output; returns the exit status.
int fresh_child(const std::string &fixture_dir, const std::string &case_name, int threads);

} // namespace sorvel::bench

#endif
