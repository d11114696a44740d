#include "common/copy.h"

#if SORVEL_ZERO_PAIR_AVX2
#include <immintrin.h>

namespace sorvel {

namespace {
constexpr std::size_t VEC = 32;
constexpr std::size_t STEP = 4 * VEC;

__attribute__((target("avx2"))) inline __m256i load(const std::uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
__attribute__((target("avx2"))) inline void store_aligned(std::uint8_t *p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(p), v);
}
__attribute__((target("avx2"))) inline void store(std::uint8_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}
} // namespace

// From the end down, 128 bytes a step, stores aligned: no load then waits on
// a store to an address that looks the same in its low 12 bits, wherever the
// destination lies; the ends take one unaligned vector each.
__attribute__((target("avx2"))) void copy_block_avx2(std::uint8_t *dst, const std::uint8_t *src, std::size_t n) {
    const __m256i head = load(src);
    const __m256i tail = load(src + n - VEC);
    const auto addr = reinterpret_cast<std::uintptr_t>(dst);
    const std::size_t begin = (VEC - (addr & (VEC - 1))) & (VEC - 1); // first aligned offset
    std::size_t i = n - ((addr + n) & (VEC - 1));                     // last aligned end
    while (i >= begin + STEP) {
        i -= STEP;
        const __m256i a = load(src + i + 3 * VEC), b = load(src + i + 2 * VEC), c = load(src + i + VEC),
                      d = load(src + i);
        store_aligned(dst + i + 3 * VEC, a);
        store_aligned(dst + i + 2 * VEC, b);
        store_aligned(dst + i + VEC, c);
        store_aligned(dst + i, d);
    }
    while (i >= begin + VEC) {
        i -= VEC;
        store_aligned(dst + i, load(src + i));
    }
    // Both ends of the aligned body are aligned, so it is done (i == begin);
    // the ends below and above it take one vector each.
    store(dst, head);
    store(dst + n - VEC, tail);
}

} // namespace sorvel
#endif
