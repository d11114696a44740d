// Emulation prevention: taking the 0x03 bytes out of a unit and putting
// them back.
#ifndef SORVEL_SEI_EMULATION_H
#define SORVEL_SEI_EMULATION_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvel {

// Where the zero runs of an unescaped unit may start, one bit per byte of
// the unit: every run of two or more zeros in it, but for one ending at the
// unit's end, starts at a set bit (a bit may also lie inside a run). The
// bitmap has room for the whole unit, so the notes are always complete;
// without one (`bits` null) nothing is noted and the re-escape scans.
struct zero_runs {
    zero_runs() = default;
    explicit zero_runs(std::uint64_t *bitmap) : bits(bitmap), complete(bitmap != nullptr) {}

    std::uint64_t *bits = nullptr; // one bit per byte of the unit
    std::int32_t words = 0;        // words written; the ones after are zero
    bool complete = false;         // bits holds every run of the unit

    void note(std::int32_t at) {
        const std::int32_t w = at >> 6;
        while (words <= w) bits[words++] = 0;
        bits[w] |= std::uint64_t{1} << (at & 63);
    }
    // First set bit at or after `at`, or -1.
    std::int32_t next(std::int32_t at) const {
        std::int32_t w = at >> 6;
        if (w >= words) return -1;
        std::uint64_t word = bits[w] & (~std::uint64_t{0} << (at & 63));
        while (word == 0) {
            if (++w >= words) return -1;
            word = bits[w];
        }
        return (w << 6) + __builtin_ctzll(word);
    }
};

// Notes made in order, the word in hand kept out of memory until the next
// one begins; flush() when done.
class zero_run_writer {
public:
    explicit zero_run_writer(zero_runs *runs) : runs_(runs) {}
    void note(std::int32_t at) {
        const std::int32_t w = at >> 6;
        if (w != word_) {
            flush();
            word_ = w;
            bits_ = 0;
        }
        bits_ |= std::uint64_t{1} << (at & 63);
    }
    void flush() {
        if (word_ < 0) return;
        while (runs_->words < word_) runs_->bits[runs_->words++] = 0;
        runs_->bits[word_] = bits_;
        runs_->words = word_ + 1;
    }

private:
    zero_runs *runs_;
    std::int32_t word_ = -1;
    std::uint64_t bits_ = 0;
};

// Payloads this short are escaped without the block scan or the notes,
// whose setting up would cost more than the bytes.
constexpr std::int32_t SMALL_PAYLOAD = 32;

// Room the vector path of rbsp_to_ebsp_small needs: bytes readable at src,
// and bytes writable past the result at dst.
constexpr std::int32_t SMALL_READ_ROOM = 32;
constexpr std::int32_t SMALL_WRITE_ROOM = 16;

// Where a 0x03 goes among up to 16 bytes, from the masks of their zeros and
// of their bytes of 3 or less (both only over the bytes that count): in a
// run of zeros before its third, fifth, ... zero, and before the byte after
// an even run when that byte is 3 or less. Both are the places two, four,
// ... bytes after the run's first zero, so what counts is each run's start
// parity: adding the even starts to the zeros carries through exactly the
// runs that begin at an even place, which leaves those runs' bits.
inline unsigned emulation_inserts(unsigned zeros, unsigned low) {
    constexpr unsigned EVEN = 0x55555555u, ODD = ~EVEN;
    const unsigned starts = zeros & ~(zeros << 1);
    const unsigned even_runs = zeros & ~(zeros + (starts & EVEN));
    const unsigned odd_runs = zeros & ~even_runs;
    const unsigned ends = (zeros << 1) & ~zeros;
    const unsigned inside = ((even_runs & EVEN) | (odd_runs & ODD)) & ~starts;
    const unsigned after = ((ends & (even_runs << 1) & EVEN) | (ends & (odd_runs << 1) & ODD)) & low;
    return inside | after;
}

// rbsp_to_ebsp for size - from <= SMALL_PAYLOAD, inline for the message
// loop. With `readable` >= SMALL_READ_ROOM bytes at src and SMALL_WRITE_ROOM
// bytes of room past the result at dst, a payload of up to 16 bytes is
// escaped from one vector's masks.
inline std::int32_t rbsp_to_ebsp_small(std::uint8_t *dst, const std::uint8_t *src, std::int32_t size, std::int32_t from,
                                       std::int32_t readable) {
#if defined(__SSE2__)
    if (size <= 16 && readable >= SMALL_READ_ROOM) {
        const auto load = [](const std::uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
        const __m128i v = load(src);
        const __m128i three = _mm_set1_epi8(3);
        const unsigned counted = size > from ? ((1u << size) - 1) & ~((1u << from) - 1) : 0;
        const unsigned zeros =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) & counted;
        const unsigned low =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, three), three))) & counted;
        unsigned inserts = emulation_inserts(zeros, low);
        std::uint8_t *out = dst;
        std::int32_t done = 0;
        while (inserts != 0) {
            const auto at = static_cast<std::int32_t>(__builtin_ctz(inserts));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), load(src + done));
            out += at - done;
            *out++ = 0x03;
            done = at;
            inserts &= inserts - 1;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), load(src + done));
        return static_cast<std::int32_t>(out - dst) + size - done;
    }
#else
    (void)readable;
#endif
    if (size <= from) {
        for (std::int32_t i = 0; i < size; ++i) dst[i] = src[i];
        return size;
    }
    for (std::int32_t i = 0; i < from; ++i) dst[i] = src[i];
    std::int32_t write = from;
    std::int32_t zeros = 0;
    for (std::int32_t read = from; read < size; ++read) {
        const std::uint8_t b = src[read];
        if (zeros == 2 && b <= 0x03) {
            dst[write++] = 0x03;
            zeros = 0;
        }
        dst[write++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return write;
}

// Bytes of bitmap a unit of `unit_bytes` needs.
constexpr std::size_t zero_run_bitmap_bytes(std::size_t unit_bytes) { return (unit_bytes + 63) / 64 * 8; }

// Takes the SEI unit at src, whose first byte is not zero and which has
// `avail` bytes up to the frame's end, into dst: finds where the unit ends
// (the first zero of the next start code, or avail) and stores that in
// *unit_size; copies its NAL header of hdr_len bytes, removes the emulation
// prevention bytes behind it and trims the stop byte (a last byte of 0x80 is
// dropped, any other nonzero last byte loses its lowest set bit); notes in
// `runs` where the result's zero runs start. One scan does all of it.
// Returns the result's length, header included. A unit shorter than its
// header returns its size, writes nothing and prints nothing: the caller
// decides whether to say so.
std::int32_t ebsp_to_rbsp(std::int32_t hdr_len, const std::uint8_t *src, std::int32_t avail, std::uint8_t *dst,
                          std::int32_t *unit_size, zero_runs *runs);

// Writes src[0 .. size) to dst with emulation prevention bytes inserted from
// `from` on, in one pass; returns the length written. src lies at `offset`
// in a unit whose zero runs `runs` notes: complete notes spare the scan
// for pairs of zeros. dst must not overlap src and needs room for
// (size - from - 1) / 2 more bytes.
std::int32_t rbsp_to_ebsp(std::uint8_t *dst, const std::uint8_t *src, std::int32_t size, std::int32_t from,
                          const zero_runs &runs, std::int32_t offset);

// Where the emulation prevention bytes of an escaped unit lie, a bit per
// byte of the unit, as one scan of it finds them.
struct escape_map {
    const std::uint64_t *bits = nullptr;
    std::int32_t unit_size = 0; // bytes up to the next start code, or avail
    std::int32_t count = 0;     // emulation prevention bytes in the unit

    bool at(std::int32_t q) const { return ((bits[q >> 6] >> (q & 63)) & 1) != 0; }

    // Bit k: byte q + k, for q inside the unit.
    std::uint64_t window(std::int32_t q) const {
        const std::int32_t w = q >> 6, b = q & 63;
        const std::uint64_t low = bits[w] >> b;
        return b == 0 ? low : low | (bits[w + 1] << (64 - b));
    }

    // First index e with n bytes that are not emulation prevention bytes in
    // [s, e).
    std::int32_t skip(std::int32_t s, std::int32_t n) const {
        std::int32_t e = s + n;
        std::int32_t w = s >> 6;
        std::uint64_t x = bits[w] & (~std::uint64_t{0} << (s & 63));
        for (;;) {
            while (x != 0) {
                if ((w << 6) + __builtin_ctzll(x) >= e) return e;
                ++e;
                x &= x - 1;
            }
            // Long payloads cross many words without one.
            while (((w + 4) << 6) < e && (bits[w + 1] | bits[w + 2] | bits[w + 3] | bits[w + 4]) == 0) w += 4;
            if ((++w << 6) >= e) return e;
            x = bits[w];
        }
    }
};

// Words of escape_map bits a unit with `avail` bytes to the frame's end
// needs.
constexpr std::size_t escape_map_words(std::size_t avail) { return avail / 64 + 3; }

// Maps the SEI unit at src (first byte not zero, `avail` bytes to the
// frame's end) into `words` when its escaping is the one an escaper writes:
// header bytes not zero, a 0x03 exactly where two zeros meet a byte of 3 or
// less and nowhere else, and the stop byte 0x80 last. Then every payload
// whose header bytes are not zero is already escaped the way the embedded
// stream wants it, and is copied as it lies. False for any other unit, which
// then takes ebsp_to_rbsp.
bool map_escaped_unit(std::int32_t hdr_len, const std::uint8_t *src, std::int32_t avail, std::uint64_t *words,
                      escape_map *map);

} // namespace sorvel

#endif
