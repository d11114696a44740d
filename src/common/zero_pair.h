// Finding two zero bytes in a row: every start code and every emulation
// prevention byte sits behind such a pair, and in coded data pairs are far
// rarer than single 0x00 or 0x01 bytes, so scanning for them is the cheap
// way to find both.
#ifndef SORVEL_COMMON_ZERO_PAIR_H
#define SORVEL_COMMON_ZERO_PAIR_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SORVEL_ZERO_PAIR_AVX2 1
#else
#define SORVEL_ZERO_PAIR_AVX2 0
#endif

namespace sorvel {

constexpr std::int32_t ZERO_PAIR_BLOCK = 64;

#if SORVEL_ZERO_PAIR_AVX2
// From `from` on, in steps of ZERO_PAIR_BLOCK, the first block start whose
// block (and the byte after it) holds a pair, or the first one with at most
// ZERO_PAIR_BLOCK bytes left before `end`. Only for CPUs with AVX2.
std::int32_t skip_pairless_blocks_avx2(const std::uint8_t *data, std::int32_t from, std::int32_t end);
#endif

#if SORVEL_ZERO_PAIR_AVX2
// The same for CPUs with AVX-512BW, 128 bytes a step.
std::int32_t skip_pairless_blocks_avx512(const std::uint8_t *data, std::int32_t from, std::int32_t end);
#endif

inline bool cpu_has_avx512bw() {
#if SORVEL_ZERO_PAIR_AVX2
    return __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}

inline bool cpu_has_avx2() {
#if SORVEL_ZERO_PAIR_AVX2
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

#if SORVEL_ZERO_PAIR_AVX2
// The skip for a CPU with AVX2; `widest` when it has AVX-512BW too.
inline std::int32_t skip_pairless_blocks(const std::uint8_t *data, std::int32_t from, std::int32_t end, bool widest) {
    return widest ? skip_pairless_blocks_avx512(data, from, end) : skip_pairless_blocks_avx2(data, from, end);
}
#endif

// Finds the pairs of one array in order. Keeps the pairs of the 64 bytes
// last looked at, so dense data (a pair every few bytes) costs no new scan
// per pair. Bytes are read at most 64 past the position asked for, never at
// or past `end`.
class zero_pair_scanner {
public:
    // `wide`: skip blocks without pairs 64 bytes per step with AVX2;
    // `widest`: 128 with AVX-512BW.
    zero_pair_scanner(const std::uint8_t *data, std::int32_t end, bool wide = cpu_has_avx2(),
                      bool widest = cpu_has_avx512bw())
        : data_(data), end_(end), wide_(wide), widest_(wide && widest) {}

    // First i in [from, end - 1) with data[i] == data[i + 1] == 0, or end.
    std::int32_t next(std::int32_t from) {
#if defined(__SSE2__)
        for (;;) {
            if (from >= base_ && from - base_ < BLOCK) {
                const std::uint64_t left = pairs_ & (~std::uint64_t{0} << (from - base_));
                if (left != 0) return base_ + __builtin_ctzll(left);
                from = base_ + BLOCK;
            }
            if (end_ - from <= BLOCK) break;
#if SORVEL_ZERO_PAIR_AVX2
            if (wide_) {
                from = skip_pairless_blocks(data_, from, end_, widest_);
                if (end_ - from <= BLOCK) break;
            }
#endif
            // Byte k of the maximum of the block and the block one byte on is
            // zero exactly when a pair starts at k. Most blocks of coded data
            // hold none: one well-predicted test for those.
            const std::uint8_t *p = data_ + from;
            const __m128i zero = _mm_setzero_si128();
            const __m128i x0 = pair_max(p), x1 = pair_max(p + 16), x2 = pair_max(p + 32), x3 = pair_max(p + 48);
            const __m128i low = _mm_min_epu8(_mm_min_epu8(x0, x1), _mm_min_epu8(x2, x3));
            base_ = from;
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)) == 0) {
                pairs_ = 0;
                continue;
            }
            const auto m0 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x0, zero)));
            const auto m1 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x1, zero)));
            const auto m2 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x2, zero)));
            const auto m3 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x3, zero)));
            pairs_ = m0 | (std::uint64_t{m1} << 16) | (std::uint64_t{m2} << 32) | (std::uint64_t{m3} << 48);
        }
#endif
        for (std::int32_t i = from; i + 1 < end_; ++i) {
            if (data_[i + 1] != 0) {
                ++i; // neither i nor i + 1 starts a pair
                continue;
            }
            if (data_[i] == 0) return i;
        }
        return end_;
    }

private:
    static constexpr std::int32_t BLOCK = ZERO_PAIR_BLOCK;
#if defined(__SSE2__)
    static __m128i pair_max(const std::uint8_t *p) {
        return _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1)));
    }
#endif
    const std::uint8_t *data_;
    std::int32_t end_;
    bool wide_;
    bool widest_;
    std::int32_t base_ = -2 * BLOCK; // no block looked at yet
    std::uint64_t pairs_ = 0;
};

// First index at or after `from` whose byte is not zero, or end.
inline std::int32_t skip_zeros(const std::uint8_t *data, std::int32_t from, std::int32_t end) {
    while (from < end && data[from] == 0) ++from;
    return from;
}

} // namespace sorvel

#endif
