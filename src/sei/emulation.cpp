#include "sei/emulation.h"

#include <cstring>

#include "common/copy.h"
#include "common/zero_pair.h"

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

} // namespace

std::int32_t ebsp_to_rbsp(std::int32_t hdr_len, const std::uint8_t *src, std::int32_t avail, std::uint8_t *dst,
                          std::int32_t *unit_size, zero_runs *runs) {
    // The unit's end and its emulation prevention bytes both sit behind zero
    // runs: one scan finds both. Zeros of the header do not count for the
    // latter; the first byte is no zero, so a start code's run starts later.
    std::int32_t read = hdr_len;
    std::int32_t write = hdr_len;
    std::int32_t end = avail;
    std::int32_t pos = 1;
    zero_pair_scanner pairs(src, avail);
    for (;;) {
        const std::int32_t pair = pairs.next(pos);
        if (pair >= avail) break;
        const std::int32_t after = skip_zeros(src, pair + 2, avail);
        if (after < avail && src[after] == 0x01) {
            end = pair;
            break;
        }
        // Every run of the result starts where one of the unit does: a 0x03
        // is dropped only behind two zeros, never between a run's first two.
        if (runs->count < zero_runs::CAPACITY) {
            runs->start[runs->count++] = pair - read + write;
        } else {
            runs->complete = false;
        }
        if (after >= avail) break; // zeros at the frame's end stay with the unit
        if (after - (pair > hdr_len ? pair : hdr_len) == 2 && src[after] == EMULATION_BYTE) {
            copy_bytes(dst + write, src + read, static_cast<std::size_t>(after - read));
            write += after - read;
            read = after + 1;
        }
        pos = after + 1;
    }
    *unit_size = end;
    if (end < hdr_len) return end; // the caller decides whether to say so
    std::memcpy(dst, src, static_cast<std::size_t>(hdr_len));
    if (end == hdr_len) return hdr_len;
    copy_bytes(dst + write, src + read, static_cast<std::size_t>(end - read));
    write += end - read;
    // A zero that the trim leaves at the end needs no note: it ends every
    // payload it lies in, and zeros at a payload's end take no 0x03.
    return trim_stop_byte(dst, write);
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

// Pairs of zeros in a payload of an unescaped unit, from the unit's list of
// run starts instead of a scan.
class listed_pairs {
public:
    listed_pairs(const zero_runs &runs, std::int32_t offset, const std::uint8_t *src, std::int32_t size)
        : runs_(runs), offset_(offset), src_(src), size_(size) {}

    std::int32_t next(std::int32_t from) {
        // A run that began before `from`, at the payload's start, goes on.
        if (from + 1 < size_ && src_[from] == 0x00 && src_[from + 1] == 0x00) return from;
        for (; index_ < runs_.count; ++index_) {
            const std::int32_t q = runs_.start[index_] - offset_;
            if (q < from) continue;
            if (q + 1 >= size_) return size_;
            if (src_[q] == 0x00 && src_[q + 1] == 0x00) return q;
        }
        return size_;
    }

private:
    const zero_runs &runs_;
    std::int32_t offset_;
    const std::uint8_t *src_;
    std::int32_t size_;
    std::int32_t index_ = 0;
};

} // namespace

std::int32_t rbsp_to_ebsp(std::uint8_t *dst, const std::uint8_t *src, std::int32_t size, std::int32_t from,
                          const zero_runs &runs, std::int32_t offset) {
    if (!runs.complete) {
        zero_pair_scanner pairs(src, size);
        return escape_copy(pairs, dst, src, size, from);
    }
    listed_pairs pairs(runs, offset, src, size);
    return escape_copy(pairs, dst, src, size, from);
}

} // namespace sorvel
