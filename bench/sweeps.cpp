/*
 * Times two pairs of routines while moving their buffers across the offsets of a page, to show how
 * far speed depends on placement. Both sweeps first size a batch at offset 0, then visit the
 * placements in a freshly shuffled order each round, copying the test bytes to the new place
 * before timing both routines there. The timed lambdas capture src and dst by reference, so moving
 * the pointers redirects them without rebuilding anything. Each placement is then reduced to its
 * median over the rounds, and those medians to a typical and a worst figure.
 */
#include "sweeps.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/copy.h"
#include "sorvel.h"
#include "timing.h"

namespace sorvel::bench {

namespace {

constexpr std::size_t PAGE = 4096;
constexpr int REPETITIONS = 9;
constexpr double BATCH_NS = 40000; // time a batch of calls should take

// A buffer with room for `size` bytes at every page offset.
struct paged_space {
    // Two spare pages: reaching the first page boundary skips up to 4095 bytes, and the offset
    // adds up to 4095 more.
    explicit paged_space(std::size_t size) : bytes(size + 2 * PAGE) {}
    std::uint8_t *at(std::size_t offset) {
        const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
        // With base % PAGE at 4080 the skip is 16; the outer modulo turns a full-page skip into 0
        // when the buffer is already aligned. Offsets of a page or more wrap.
        return bytes.data() + (PAGE - base % PAGE) % PAGE + offset % PAGE;
    }
    std::vector<std::uint8_t> bytes;
};

template <class Fn> double time_per_call(int calls, Fn &&fn) {
    const double t0 = now_ns();
    for (int c = 0; c < calls; ++c) fn();
    return (now_ns() - t0) / calls;
}

template <class Fn> int calls_per_batch(Fn &&fn) {
    const double once = time_per_call(20, fn);
    // A 500 ns call gives 80 calls, a 1 ms call the minimum of 3. The lower bound of 1 ns avoids
    // dividing by zero and caps the batch at 40000.
    return std::max(3, static_cast<int>(BATCH_NS / std::max(once, 1.0)));
}

} // namespace

placement_result placement_sweep(const bench_frame &f) {
    paged_space source(f.size), floor_copy(std::max<std::size_t>(f.size, MAXMIXSIZE));
    auto record = std::make_unique<sorvel_out>();
    auto floor_record = std::make_unique<sorvel_out>();
    sorvel_parser *parser = sorvel_parse_open();
    std::uint8_t *src = nullptr, *dst = nullptr;
    const auto library = [&] {
        const sorvel_frame frame{tool::codec_value(f.codec), src, static_cast<std::int32_t>(f.size)};
        sorvel_parse_process(parser, &frame, record.get());
        keep(record.get());
    };
    const auto floor = [&] {
        std::memcpy(dst, src, f.size);
        std::memset(floor_record.get(), 0, sizeof(sorvel_out));
        keep(dst);
        keep(floor_record.get());
    };
    src = source.at(0);
    dst = floor_copy.at(0);
    std::memcpy(src, f.data.data(), f.size);
    // Both sides run the same number of calls, set by the slower one: at 400 ns and 100 ns the
    // counts are 100 and 400, so 100 is used.
    const int batch = std::min(calls_per_batch(library), calls_per_batch(floor));

    std::vector<std::vector<double>> lib(PLACEMENTS), flo(PLACEMENTS);
    std::vector<int> order(PLACEMENTS);
    for (int k = 0; k < PLACEMENTS; ++k) order[static_cast<std::size_t>(k)] = k;
    std::mt19937 rng(15);
    for (int r = 0; r < REPETITIONS; ++r) {
        std::shuffle(order.begin(), order.end(), rng);
        for (const int k : order) {
            const std::size_t offset = placement_offset(k);
            src = source.at(offset);
            dst = floor_copy.at(offset);
            std::memcpy(src, f.data.data(), f.size);
            // Swaps which side goes first by round and placement, so that neither always runs on
            // the cache state the other left.
            const bool library_first = (r + k) % 2 == 0;
            if (library_first) lib[static_cast<std::size_t>(k)].push_back(time_per_call(batch, library));
            flo[static_cast<std::size_t>(k)].push_back(time_per_call(batch, floor));
            if (!library_first) lib[static_cast<std::size_t>(k)].push_back(time_per_call(batch, library));
        }
    }
    sorvel_parse_close(parser);

    placement_result res;
    std::vector<double> ratios, all_lib, all_floor;
    for (int k = 0; k < PLACEMENTS; ++k) {
        const double l = median(lib[static_cast<std::size_t>(k)]), fl = median(flo[static_cast<std::size_t>(k)]);
        ratios.push_back(l / fl);
        all_lib.push_back(l);
        all_floor.push_back(fl);
        if (l / fl > res.worst_ratio) {
            res.worst_ratio = l / fl;
            res.worst_offset = static_cast<double>(placement_offset(k));
        }
    }
    // The median of the per-placement ratios, which need not equal library_ns / floor_ns.
    res.median_ratio = median(ratios);
    res.library_ns = median(all_lib);
    res.floor_ns = median(all_floor);
    return res;
}

copy_result copy_sweep(std::size_t size) {
    paged_space from(size), to(size);
    std::vector<std::uint8_t> pattern(size);
    for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::uint8_t *src = nullptr, *dst = nullptr;
    const auto libc = [&] {
        std::memcpy(dst, src, size);
        keep(dst);
    };
    // The own loop itself, whichever the library chose on this CPU.
    const auto own = [&] {
#if SORVEL_ZERO_PAIR_AVX2
        if (size >= sorvel::OWN_COPY_MIN && sorvel::cpu_has_avx2()) {
            sorvel::copy_block_avx2(dst, src, size);
            keep(dst);
            return;
        }
#endif
        sorvel::copy_bytes(dst, src, size);
        keep(dst);
    };
    src = from.at(0);
    dst = to.at(0);
    std::memcpy(src, pattern.data(), size);
    // A quarter of the usual batch; the outer max is needed because the minimum of 3 divided by 4
    // is 0.
    const int batch = std::max(1, std::min(calls_per_batch(libc), calls_per_batch(own)) / 4);

    std::vector<std::vector<double>> a(PLACEMENTS), b(PLACEMENTS);
    std::vector<int> order(PLACEMENTS);
    for (int k = 0; k < PLACEMENTS; ++k) order[static_cast<std::size_t>(k)] = k;
    std::mt19937 rng(16);
    constexpr int COPY_REPETITIONS = 5;
    for (int r = 0; r < COPY_REPETITIONS; ++r) {
        std::shuffle(order.begin(), order.end(), rng);
        for (const int k : order) {
            // Destination placement_offset(k) bytes past the source, modulo
            // a page; the source itself anywhere.
            const std::size_t src_offset = (static_cast<std::size_t>(k) * 37 * 16 + 5) % PAGE;
            src = from.at(src_offset);
            // For k = 255 the source is at 3509 and the sum is 7604, which at() wraps to 3508:
            // 4095 bytes on, modulo a page.
            dst = to.at(src_offset + placement_offset(k));
            std::memcpy(src, pattern.data(), size);
            a[static_cast<std::size_t>(k)].push_back(time_per_call(batch, libc));
            b[static_cast<std::size_t>(k)].push_back(time_per_call(batch, own));
        }
    }
    copy_result res;
    std::vector<double> ra, rb;
    for (int k = 0; k < PLACEMENTS; ++k) {
        // Nanoseconds per call become bytes per second: 4096 bytes in 64 ns give 6.4e10. The worst
        // placement is therefore the minimum here.
        ra.push_back(static_cast<double>(size) * 1e9 / median(a[static_cast<std::size_t>(k)]));
        rb.push_back(static_cast<double>(size) * 1e9 / median(b[static_cast<std::size_t>(k)]));
    }
    res.memcpy_worst = *std::min_element(ra.begin(), ra.end());
    res.own_worst = *std::min_element(rb.begin(), rb.end());
    res.memcpy_median = median(ra);
    res.own_median = median(rb);
    return res;
}

} // namespace sorvel::bench
