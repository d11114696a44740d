#include "sei/emulation.h"

#include <cstring>

#include "common/copy.h"
#include "common/zero_pair.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if SORVEL_ZERO_PAIR_AVX2
#include <immintrin.h>
#endif

namespace sorvel {

namespace {

constexpr std::uint8_t EMULATION_BYTE = 0x03;
constexpr std::uint8_t STOP_BYTE = 0x80;

std::int32_t trim_stop_byte(std::uint8_t *unit, std::int32_t end) {
    std::uint8_t &last = unit[end - 1];
    if (last == STOP_BYTE) return end - 1;
    last = static_cast<std::uint8_t>(last & (last - 1)); // clears the lowest set bit; 0 stays 0
    return end;
}

#if defined(__SSE2__)
// Bit k: data[k] is zero, for the 64 bytes at data.
std::uint64_t zero_mask64(const std::uint8_t *data) {
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * k));
        m |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))} << (16 * k);
    }
    return m;
}
#endif

// The unescape's state between zero runs.
class unescaper {
public:
    unescaper(std::int32_t hdr_len, const std::uint8_t *src, std::int32_t avail, std::uint8_t *dst, zero_runs *runs)
        : hdr_len_(hdr_len), src_(src), avail_(avail), dst_(dst), notes_(runs), noting_(runs->complete), read_(hdr_len),
          write_(hdr_len) {}

    // The run of zeros from `pair` (two or more) to `after`, the first
    // nonzero byte or avail. False when the unit ends with it: at a start
    // code or at the frame's end.
    bool run(std::int32_t pair, std::int32_t after) {
        if (after < avail_ && src_[after] == 0x01) {
            end_ = pair;
            return false;
        }
        // Every run of the result starts where one of the unit does: a 0x03
        // is dropped only behind two zeros, never between a run's first two.
        if (noting_) notes_.note(pair - read_ + write_);
        if (after >= avail_) return false; // zeros at the frame's end stay with the unit
        if (after - (pair > hdr_len_ ? pair : hdr_len_) == 2 && src_[after] == EMULATION_BYTE) {
            // Dense data has a short stretch between its 0x03 bytes. Away
            // from the frame's end both sides have 32 bytes of room (the
            // result never runs ahead of the unit).
            if (after - read_ <= 32 && read_ + 32 <= avail_) {
                copy_32_overrun(dst_ + write_, src_ + read_);
            } else {
                copy_bytes(dst_ + write_, src_ + read_, static_cast<std::size_t>(after - read_));
            }
            write_ += after - read_;
            read_ = after + 1;
        }
        return true;
    }

    std::int32_t finish(std::int32_t *unit_size) {
        notes_.flush();
        *unit_size = end_;
        if (end_ < hdr_len_) return end_; // the caller decides whether to say so
        std::memcpy(dst_, src_, static_cast<std::size_t>(hdr_len_));
        if (end_ == hdr_len_) return hdr_len_;
        copy_bytes(dst_ + write_, src_ + read_, static_cast<std::size_t>(end_ - read_));
        // A zero that the trim leaves at the end needs no note: it ends every
        // payload it lies in, and zeros at a payload's end take no 0x03.
        return trim_stop_byte(dst_, write_ + end_ - read_);
    }

private:
    std::int32_t hdr_len_;
    const std::uint8_t *src_;
    std::int32_t avail_;
    std::uint8_t *dst_;
    zero_run_writer notes_;
    bool noting_;
    std::int32_t read_, write_;
    std::int32_t end_ = avail_;
};

} // namespace

std::int32_t ebsp_to_rbsp(std::int32_t hdr_len, const std::uint8_t *src, std::int32_t avail, std::uint8_t *dst,
                          std::int32_t *unit_size, zero_runs *runs) {
    // The unit's end and its emulation prevention bytes both sit behind zero
    // runs: one scan finds both. Zeros of the header do not count for the
    // latter; the first byte is no zero, so a start code's run starts later.
    unescaper u(hdr_len, src, avail, dst, runs);
    std::int32_t pos = 1;
#if defined(__SSE2__)
    // Windows of 64 bytes, while one and the byte after it lie inside: the
    // zeros of a window as one mask give each run's start and end without a
    // byte loop, which dense data (a run every few bytes) needs.
    const bool wide = cpu_has_avx2();
    const bool widest = wide && cpu_has_avx512bw();
    for (;;) {
#if SORVEL_ZERO_PAIR_AVX2
        if (wide) pos = skip_pairless_blocks(src, pos, avail, widest);
#endif
        if (avail - pos <= ZERO_PAIR_BLOCK) break;
        const std::uint64_t zeros = zero_mask64(src + pos);
        // The first pair of each run: a zero pair behind a nonzero byte. The
        // byte before the window is never a zero that runs into it: windows
        // start behind a run's end or behind a window without pairs. Taking
        // the starts one after the other keeps the loop's chain one
        // instruction long, where finding each from the last run's end made
        // it a dozen.
        std::uint64_t starts = zeros & zero_mask64(src + pos + 1) & ~(zeros << 1);
        std::int32_t next = pos + ZERO_PAIR_BLOCK;
        while (starts != 0) {
            const auto at = static_cast<std::int32_t>(__builtin_ctzll(starts));
            starts &= starts - 1;
            // A window of nothing but zeros leaves no bit clear to count to.
            const std::uint64_t rest = ~(zeros >> at);
            const auto len = rest == 0 ? ZERO_PAIR_BLOCK - at : static_cast<std::int32_t>(__builtin_ctzll(rest));
            const std::int32_t pair = pos + at;
            if (at + len < ZERO_PAIR_BLOCK) {
                if (!u.run(pair, pair + len)) return u.finish(unit_size);
                continue;
            }
            // A run reaching the window's end goes on past it.
            const std::int32_t after = skip_zeros(src, pos + ZERO_PAIR_BLOCK, avail);
            if (!u.run(pair, after)) return u.finish(unit_size);
            next = after + 1; // a nonzero byte starts no pair
        }
        pos = next;
    }
#endif
    zero_pair_scanner pairs(src, avail);
    for (;;) {
        const std::int32_t pair = pairs.next(pos);
        if (pair >= avail) break;
        const std::int32_t after = skip_zeros(src, pair + 2, avail);
        if (!u.run(pair, after)) break;
        pos = after + 1;
    }
    return u.finish(unit_size);
}

#if defined(__SSE2__)
namespace {

// A class of 64 bytes and of the 16 after them, a bit per byte.
struct byte_mask {
    std::uint64_t lo = 0, hi = 0;
    // Bit i: byte i + k is in the class (k from 1 to 16).
    std::uint64_t from(int k) const { return (lo >> k) | (hi << (64 - k)); }
};

// Zero, 3, 3 or less.
struct byte_classes {
    byte_mask zero, three, low;
};

byte_classes classify(const std::uint8_t *p) {
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi8(3);
    byte_classes c;
    for (int k = 0; k < 5; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        const auto add = [k](byte_mask &m, __m128i bytes) {
            const std::uint64_t b = static_cast<std::uint16_t>(_mm_movemask_epi8(bytes));
            if (k < 4) {
                m.lo |= b << (16 * k);
            } else {
                m.hi = b;
            }
        };
        add(c.zero, _mm_cmpeq_epi8(v, zero));
        add(c.three, _mm_cmpeq_epi8(v, three));
        add(c.low, _mm_cmpeq_epi8(_mm_min_epu8(v, three), v));
    }
    return c;
}

#if SORVEL_ZERO_PAIR_AVX2
__attribute__((target("avx2"))) byte_mask mask(__m256i a, __m256i b, __m128i tail) {
    byte_mask m;
    m.lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
           (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32);
    m.hi = static_cast<std::uint16_t>(_mm_movemask_epi8(tail));
    return m;
}

__attribute__((target("avx2"))) byte_classes classify_avx2(const std::uint8_t *p) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 64));
    const __m256i zero = _mm256_setzero_si256(), three = _mm256_set1_epi8(3);
    const __m128i zero16 = _mm256_castsi256_si128(zero), three16 = _mm256_castsi256_si128(three);
    byte_classes c;
    c.zero = mask(_mm256_cmpeq_epi8(v0, zero), _mm256_cmpeq_epi8(v1, zero), _mm_cmpeq_epi8(v2, zero16));
    c.three = mask(_mm256_cmpeq_epi8(v0, three), _mm256_cmpeq_epi8(v1, three), _mm_cmpeq_epi8(v2, three16));
    c.low = mask(_mm256_cmpeq_epi8(_mm256_min_epu8(v0, three), v0), _mm256_cmpeq_epi8(_mm256_min_epu8(v1, three), v1),
                 _mm_cmpeq_epi8(_mm_min_epu8(v2, three16), v2));
    return c;
}
#endif

// Bits set in x, without the popcnt instruction and without a branch.
std::int32_t bit_count(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::int32_t>((x * 0x0101010101010101u) >> 56);
}

} // namespace
#endif

bool map_escaped_unit(std::int32_t hdr_len, const std::uint8_t *src, std::int32_t avail, std::uint64_t *words,
                      escape_map *map) {
#if defined(__SSE2__)
    if (avail <= hdr_len) return false;
    for (std::int32_t i = 0; i < hdr_len; ++i)
        if (src[i] == 0) return false;
    // 64-byte windows from the unit's start, a word of bits each; the last
    // ones read from a copy padded with bytes above 3, which make no pair.
    constexpr std::int32_t READ = ZERO_PAIR_BLOCK + 16;
    alignas(16) std::uint8_t padded[READ];
    const bool wide = cpu_has_avx2();
    const bool widest = wide && cpu_has_avx512bw();
    std::uint64_t carry = 0; // bytes 0 and 1 of the next window, from pairs at 62 and 63
    std::int32_t count = 0;
    std::int32_t end = avail;
    for (std::int32_t pos = 0, w = 0; pos < avail; pos += ZERO_PAIR_BLOCK, ++w) {
#if SORVEL_ZERO_PAIR_AVX2
        if (wide && carry == 0) {
            const std::int32_t to = skip_pairless_blocks(src, pos, avail, widest);
            for (; pos < to; pos += ZERO_PAIR_BLOCK) words[w++] = 0;
        }
#endif
        const std::uint8_t *p = src + pos;
        if (avail - pos < READ) {
            std::memset(padded, 0xFF, sizeof padded);
            std::memcpy(padded, p, static_cast<std::size_t>(avail - pos));
            p = padded;
        }
#if SORVEL_ZERO_PAIR_AVX2
        const byte_classes c = wide ? classify_avx2(p) : classify(p);
#else
        const byte_classes c = classify(p);
#endif
        // Bit i: a pair of zeros at i, then what follows it.
        const std::uint64_t pairs = c.zero.lo & c.zero.from(1);
        const std::uint64_t three = c.three.from(2);
        const std::uint64_t escapes = pairs & three;
        const std::uint64_t stops = pairs & ((c.low.from(2) & ~three) | (three & ~c.low.from(3)));
        std::uint64_t bits = (escapes << 2) | carry;
        carry = escapes >> 62;
        if (stops != 0) {
            // A start code ends the unit; anything else is no escaper's.
            const auto at = static_cast<std::int32_t>(__builtin_ctzll(stops));
            const std::int32_t pair = pos + at;
            if (src[pair + 2] > 2) return false;
            const std::int32_t after = skip_zeros(src, pair + 2, avail);
            if (after >= avail || src[after] != 0x01) return false;
            end = pair;
            bits &= (std::uint64_t{1} << at) - 1;
            words[w] = bits;
            words[w + 1] = 0;
            count += bit_count(bits);
            break;
        }
        words[w] = bits;
        words[w + 1] = 0;
        count += bit_count(bits);
    }
    if (end <= hdr_len || src[end - 1] != STOP_BYTE) return false;
    map->bits = words;
    map->unit_size = end;
    map->count = count;
    return true;
#else
    (void)hdr_len, (void)src, (void)avail, (void)words, (void)map;
    return false;
#endif
}

namespace {

template <class Pairs> std::int32_t escape_copy(Pairs &pairs, std::uint8_t *dst, const std::uint8_t *src,
                                                std::int32_t size, std::int32_t from) {
    std::int32_t read = 0;
    std::int32_t write = 0;
    std::int32_t pos = from;
    for (;;) {
        const std::int32_t pair = pairs.next(pos);
        if (pair >= size) break;
        const std::int32_t after = skip_zeros(src, pair + 2, size);
        copy_bytes(dst + write, src + read, static_cast<std::size_t>(pair + 2 - read));
        write += pair + 2 - read;
        // The count restarts after each inserted byte: in a run of zeros one
        // goes before the third, the fifth, ..., and one before the byte
        // after an even run when that byte is 0x03 or less.
        const std::int32_t run = after - pair;
        for (std::int32_t k = 2; k < run; ++k) {
            if ((k & 1) == 0) dst[write++] = EMULATION_BYTE;
            dst[write++] = 0x00;
        }
        read = after;
        if (after >= size) break;
        if ((run & 1) == 0 && src[after] <= EMULATION_BYTE) dst[write++] = EMULATION_BYTE;
        pos = after + 1;
    }
    if (size > read) copy_bytes(dst + write, src + read, static_cast<std::size_t>(size - read));
    return write + size - read;
}

// Pairs of zeros in a payload of an unescaped unit, from the unit's notes
// instead of a scan.
class listed_pairs {
public:
    listed_pairs(const zero_runs &runs, std::int32_t offset, const std::uint8_t *src, std::int32_t size)
        : runs_(runs), offset_(offset), src_(src), size_(size) {}

    std::int32_t next(std::int32_t from) {
        // A run that began before `from`, at the payload's start, goes on.
        if (from + 1 < size_ && src_[from] == 0x00 && src_[from + 1] == 0x00) return from;
        for (std::int32_t at = from + offset_;;) {
            const std::int32_t noted = runs_.next(at);
            if (noted < 0) return size_;
            const std::int32_t q = noted - offset_;
            if (q + 1 >= size_) return size_;
            if (src_[q] == 0x00 && src_[q + 1] == 0x00) return q;
            at = noted + 1;
        }
    }

private:
    const zero_runs &runs_;
    std::int32_t offset_;
    const std::uint8_t *src_;
    std::int32_t size_;
};

} // namespace

std::int32_t rbsp_to_ebsp(std::uint8_t *dst, const std::uint8_t *src, std::int32_t size, std::int32_t from,
                          const zero_runs &runs, std::int32_t offset) {
    if (size - from <= SMALL_PAYLOAD) return rbsp_to_ebsp_small(dst, src, size, from, 0);
    if (!runs.complete) {
        zero_pair_scanner pairs(src, size);
        return escape_copy(pairs, dst, src, size, from);
    }
    listed_pairs pairs(runs, offset, src, size);
    return escape_copy(pairs, dst, src, size, from);
}

} // namespace sorvel
