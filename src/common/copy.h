// Block copies of frame bytes. glibc hands copies from about 2 KiB up to the
// L2 size to `rep movsb`, which on some CPUs (AMD Zen with FSRM among them)
// runs at a tenth of its speed when the destination lies 1 to 63 bytes past
// the source modulo 4096, and slower than a vector loop at other offsets.
// Where the caller's frame lies is the caller's choice, so the library copies
// such blocks with its own loop, whose speed does not depend on placement.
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

// memcpy for blocks that do not overlap, at the same speed wherever they lie.
inline void copy_bytes(std::uint8_t *dst, const std::uint8_t *src, std::size_t n) {
#if SORVEL_ZERO_PAIR_AVX2
    if (n >= OWN_COPY_MIN && cpu_has_avx2()) {
        copy_block_avx2(dst, src, n);
        return;
    }
#endif
    if (n > 0) std::memcpy(dst, src, n);
}

} // namespace sorvel

#endif
