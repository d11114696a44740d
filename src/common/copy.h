// Block copies of frame bytes. glibc hands copies from about 2 KiB up to the
// L2 size to `rep movsb`, which on some CPUs (AMD Zen 3 and 4 with FSRM among
// them) runs at a tenth of its speed when the destination lies 1 to 63 bytes
// past the source modulo 4096, and slower than a vector loop at other
// offsets; on others (Zen 5) it is faster than any loop of ours at every
// offset. Where the caller's frame lies is the caller's choice, so the first
// open times both at such distances once (choose_block_copy) and the library
// keeps whichever does not slow down.
#ifndef SORVEL_COMMON_COPY_H
#define SORVEL_COMMON_COPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/zero_pair.h"

namespace sorvel {

// From this size on the copy is the library's own (with AVX2).
constexpr std::size_t OWN_COPY_MIN = 2048;

#if SORVEL_ZERO_PAIR_AVX2
// n >= OWN_COPY_MIN; dst and src do not overlap. Only for CPUs with AVX2.
void copy_block_avx2(std::uint8_t *dst, const std::uint8_t *src, std::size_t n);
#endif

enum class block_copy : int {
    undecided = 0, // memcpy until chosen
    libc = 1,      // memcpy
    own = 2,       // copy_block_avx2
};

namespace detail {
extern int chosen_block_copy; // a block_copy; written once per choice
}

inline block_copy current_block_copy() {
    return static_cast<block_copy>(__atomic_load_n(&detail::chosen_block_copy, __ATOMIC_RELAXED));
}

// Decides once per process, timing memcpy and the own loop at distances that
// slow `rep movsb` down and at others; later calls return what was chosen.
// `a` and `b` are scratch blocks of at least BLOCK_COPY_SCRATCH bytes each,
// overwritten. Takes about 0.2 ms where the slowdown is real, 40 us where it
// is not.
constexpr std::size_t BLOCK_COPY_SCRATCH = 65536 + 8192;
block_copy choose_block_copy(std::uint8_t *a, std::uint8_t *b);

// For the tests and the benchmark: a choice made by hand (own only where the
// CPU has AVX2).
void set_block_copy(block_copy mode);

// Up to SMALL_COPY_MAX bytes without a call: two overlapping loads and
// stores of the largest width that fits, touching no byte outside the block.
constexpr std::size_t SMALL_COPY_MAX = 32;

template <std::size_t W> inline void copy_two(std::uint8_t *dst, const std::uint8_t *src, std::size_t n) {
    unsigned char head[W], tail[W];
    std::memcpy(head, src, W);
    std::memcpy(tail, src + n - W, W);
    std::memcpy(dst, head, W);
    std::memcpy(dst + n - W, tail, W);
}

inline void copy_small(std::uint8_t *dst, const std::uint8_t *src, std::size_t n) {
    if (n >= 16) {
        copy_two<16>(dst, src, n);
    } else if (n >= 8) {
        copy_two<8>(dst, src, n);
    } else if (n >= 4) {
        copy_two<4>(dst, src, n);
    } else if (n >= 2) {
        copy_two<2>(dst, src, n);
    } else if (n == 1) {
        dst[0] = src[0];
    }
}

// Up to 32 bytes where both sides have 32 bytes of room: two vector moves,
// no branch on the length; what lands past n is garbage for the caller to
// overwrite or ignore.
inline void copy_32_overrun(std::uint8_t *dst, const std::uint8_t *src) {
#if defined(__SSE2__)
    // Registers, not a stack temporary the stores would have to wait on.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), b);
#else
    unsigned char v[32];
    std::memcpy(v, src, 32);
    std::memcpy(dst, v, 32);
#endif
}

// memcpy for blocks that do not overlap, at the same speed wherever they lie.
inline void copy_bytes(std::uint8_t *dst, const std::uint8_t *src, std::size_t n) {
    if (n <= SMALL_COPY_MAX) {
        copy_small(dst, src, n);
        return;
    }
#if SORVEL_ZERO_PAIR_AVX2
    if (n >= OWN_COPY_MIN && current_block_copy() == block_copy::own) {
        copy_block_avx2(dst, src, n);
        return;
    }
#endif
    std::memcpy(dst, src, n);
}

} // namespace sorvel

#endif
