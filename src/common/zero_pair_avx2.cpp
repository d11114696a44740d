/*
 * Moves a scan position past blocks without adjacent zero bytes, so that zero_pair_scanner::next
 * builds its pair mask only near a pair or the end. Neither function keeps state or reports the
 * pair's index, just a block start a multiple of 64 past `from`.
 */
#include "common/zero_pair.h"

#if SORVEL_ZERO_PAIR_AVX2
#include <immintrin.h>

namespace sorvel {

__attribute__((target("avx2"))) std::int32_t skip_pairless_blocks_avx2(const std::uint8_t *data, std::int32_t from,
                                                                       std::int32_t end) {
    const __m256i zero = _mm256_setzero_si256();
    // Strictly more than 64: the load at p + 33 reads data[from + 64], which must lie before
    // `end`.
    while (end - from > ZERO_PAIR_BLOCK) {
        const auto *p = data + from;
        const __m256i x0 = _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1)));
        const __m256i x1 = _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 33)));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(x0, x1), zero)) != 0) break;
        from += ZERO_PAIR_BLOCK;
    }
    return from;
}

// Two 64-byte blocks a step, one test for both: as above, with the maximum of
// each block and the block one byte on in one register.
__attribute__((target("avx512bw"))) std::int32_t skip_pairless_blocks_avx512(const std::uint8_t *data,
                                                                             std::int32_t from, std::int32_t end) {
    while (end - from > 2 * ZERO_PAIR_BLOCK) {
        const auto *p = data + from;
        const __m512i a = _mm512_max_epu8(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 1));
        const __m512i b =
            _mm512_max_epu8(_mm512_loadu_si512(p + ZERO_PAIR_BLOCK), _mm512_loadu_si512(p + ZERO_PAIR_BLOCK + 1));
        // testn sets a mask bit for each zero byte, here a pair start in either block.
        if (_mm512_testn_epi8_mask(_mm512_min_epu8(a, b), _mm512_min_epu8(a, b)) != 0) {
            // With `from` 0 and the only pair at 70, `a` has no zero, so 64 is returned.
            if (_mm512_testn_epi8_mask(a, a) == 0) from += ZERO_PAIR_BLOCK;
            return from;
        }
        from += 2 * ZERO_PAIR_BLOCK;
    }
    // With 65 to 128 bytes left, one block can still be tested.
    if (end - from > ZERO_PAIR_BLOCK) {
        const auto *p = data + from;
        const __m512i a = _mm512_max_epu8(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 1));
        if (_mm512_testn_epi8_mask(a, a) == 0) from += ZERO_PAIR_BLOCK;
    }
    return from;
}

} // namespace sorvel
#endif
