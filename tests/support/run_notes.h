// Zero-run notes with room for one unit, as the library keeps them in its
// scratch buffer.
#ifndef SORVEL_TESTS_RUN_NOTES_H
#define SORVEL_TESTS_RUN_NOTES_H

#include <cstdint>
#include <vector>

#include "sei/emulation.h"

namespace sorvel::test {

struct run_notes {
    explicit run_notes(std::size_t unit_bytes)
        : storage(sorvel::zero_run_bitmap_bytes(unit_bytes) / sizeof(std::uint64_t) + 1), runs(storage.data()) {}
    run_notes(const run_notes &) = delete;
    run_notes &operator=(const run_notes &) = delete;

    std::vector<std::uint64_t> storage;
    sorvel::zero_runs runs;
};

} // namespace sorvel::test

#endif
