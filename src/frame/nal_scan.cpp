#include "frame/nal_scan.h"

#include "common/zero_pair.h"

namespace sorvel {

namespace {

// Index of the 0x01 of the first start code whose zeros lie at or after
// `floor`, or -1; sets `run_begin` to the first of those zeros.
std::int32_t next_start_code(const std::uint8_t *data, std::int32_t floor, std::int32_t len, std::int32_t *run_begin) {
    zero_pair_scanner pairs(data, len);
    std::int32_t pos = floor;
    for (;;) {
        const std::int32_t pair = pairs.next(pos);
        if (pair >= len) return -1;
        const std::int32_t after = skip_zeros(data, pair + 2, len);
        if (after >= len) return -1;
        if (data[after] == 0x01) {
            *run_begin = pair;
            return after;
        }
        pos = after + 1; // a nonzero byte starts no pair
    }
}

} // namespace

std::int32_t find_next_nal(const std::uint8_t *data, std::int32_t from, std::int32_t len) {
    std::int32_t run = 0;
    const std::int32_t one = next_start_code(data, from, len, &run);
    return one < 0 ? -1 : one + 1;
}

std::int32_t find_unit_end(const std::uint8_t *data, std::int32_t unit_start, std::int32_t len) {
    std::int32_t run = 0;
    return next_start_code(data, unit_start, len, &run) < 0 ? len : run;
}

} // namespace sorvel
