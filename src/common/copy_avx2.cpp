#include "common/copy.h"

#include <algorithm>
#include <ctime>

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

namespace sorvel {

namespace detail {
int chosen_block_copy = static_cast<int>(block_copy::undecided);
}

namespace {

double now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void store_choice(block_copy mode) {
    __atomic_store_n(&detail::chosen_block_copy, static_cast<int>(mode), __ATOMIC_RELAXED);
}

} // namespace

void set_block_copy(block_copy mode) {
    store_choice(mode == block_copy::own && !cpu_has_avx2() ? block_copy::libc : mode);
}

block_copy choose_block_copy(std::uint8_t *a, std::uint8_t *b) {
    const block_copy known = current_block_copy();
    if (known != block_copy::undecided) return known;
#if SORVEL_ZERO_PAIR_AVX2
    if (cpu_has_avx2()) {
        // 64 KiB lies in `rep movsb`'s range whatever the vector width, and
        // beyond L1 as frames are. The slowdown shows with the destination 1
        // to 63 bytes past the source modulo a page. Each side's best of a
        // few tries, interleaved, so that other work on the machine inflates
        // neither side alone: the slowdown is ten times, far beyond what that
        // leaves, while where it is absent both are within a few per cent
        // and glibc is ahead at the other distances.
        constexpr std::size_t N = BLOCK_COPY_SCRATCH - 8192;
        constexpr std::size_t DISTANCES[] = {1, 17, 33, 63};
        constexpr int TRIES = 5;
        std::memset(a, 0x5A, BLOCK_COPY_SCRATCH);
        std::memset(b, 0, BLOCK_COPY_SCRATCH);
        const auto page = [](std::uint8_t *p) {
            return p + (4096 - reinterpret_cast<std::uintptr_t>(p) % 4096) % 4096;
        };
        std::uint8_t *src = page(a) + 64; // a fixed page offset, not 0
        double libc_ns = 0, own_ns = 0;
        for (const std::size_t d : DISTANCES) {
            std::uint8_t *dst = page(b) + 64 + d;
            double best_libc = 1e18, best_own = 1e18;
            for (int t = 0; t < TRIES; ++t) {
                double t0 = now_ns();
                std::memcpy(dst, src, N);
                asm volatile("" : : "r"(dst) : "memory");
                double t1 = now_ns();
                best_libc = std::min(best_libc, t1 - t0);
                t0 = now_ns();
                copy_block_avx2(dst, src, N);
                asm volatile("" : : "r"(dst) : "memory");
                t1 = now_ns();
                best_own = std::min(best_own, t1 - t0);
            }
            libc_ns += best_libc;
            own_ns += best_own;
        }
        store_choice(libc_ns > 2 * own_ns ? block_copy::own : block_copy::libc);
        return current_block_copy();
    }
#endif
    (void)a, (void)b;
    store_choice(block_copy::libc);
    return block_copy::libc;
}

} // namespace sorvel
