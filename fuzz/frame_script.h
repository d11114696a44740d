// Turns one fuzz input into a codec and a run of frames for one instance.
//
//   byte 0     codec: 0xF0 and above are passed as they are (invalid),
//              anything else keeps its lowest bit
//   then, per frame:
//     ctrl     low nibble: 0xF stretches the frame past MAXMIXSIZE by
//              1 + 4099 * (ctrl >> 4 & 7) bytes of filler, 0xE pads it to
//              exactly MAXMIXSIZE, 0xD hands it over with a negative size,
//              0xC stretches it to 3 * MAXMIXSIZE + 4099 * (ctrl >> 4 & 7)
//              bytes (buffers that later shrink), 0xB hands it over
//              16 * (1 + (ctrl >> 4 & 7)) times (enough calls for the
//              shrink window); bit 7 also arms an allocation failure, the
//              ((ctrl >> 4 & 3) + 1)-th from the call on, on each call
//     len      two bytes, little end first, cut to what is left
//     data     len bytes
//
// Only growth needs long frames, so they are built here instead of being
// carried in the input, and at most two per input keep runs fast.
#ifndef SORVEL_FUZZ_FRAME_SCRIPT_H
#define SORVEL_FUZZ_FRAME_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec.h"
#include "sorvel.h"

namespace sorvel::fuzz {

struct frame_step {
    std::vector<std::uint8_t> data;
    std::int32_t size = 0;   // what the call is told; may be negative
    int fail_allocation = 0; // 0: none
};

struct frame_script {
    std::uint8_t codec = 0;
    std::vector<frame_step> frames;
};

constexpr std::size_t MAX_FRAMES = 64; // steps of the input
constexpr std::size_t MAX_CALLS = 320; // calls, repetitions included
constexpr int MAX_LONG_FRAMES = 2;
constexpr std::uint8_t FILLER = 0xA5;

inline frame_script read_script(const std::uint8_t *in, std::size_t n) {
    frame_script s;
    if (n == 0) return s;
    s.codec = in[0] >= 0xF0 ? in[0] : tool::codec_value(tool::CODECS[in[0] & 1]);
    std::size_t p = 1;
    int long_frames = 0;
    std::size_t steps = 0;
    while (p < n && steps < MAX_FRAMES && s.frames.size() < MAX_CALLS) {
        ++steps;
        const std::uint8_t ctrl = in[p++];
        std::size_t len = 0;
        if (p < n) len = in[p++];
        if (p < n) len |= static_cast<std::size_t>(in[p++]) << 8;
        if (len > n - p) len = n - p;
        frame_step f;
        f.data.assign(in + p, in + p + len);
        p += len;

        const int kind = ctrl & 0x0F;
        const std::size_t step = 4099 * static_cast<std::size_t>((ctrl >> 4) & 7);
        if ((kind == 0xF || kind == 0xE || kind == 0xC) && long_frames < MAX_LONG_FRAMES) {
            ++long_frames;
            const std::size_t target = kind == 0xF   ? MAXMIXSIZE + 1 + step
                                       : kind == 0xC ? 3 * std::size_t{MAXMIXSIZE} + step
                                                     : MAXMIXSIZE;
            if (f.data.size() < target) f.data.resize(target, FILLER);
        }
        f.size = static_cast<std::int32_t>(f.data.size());
        if (kind == 0xD) f.size = -f.size - 1;
        if (ctrl & 0x80) f.fail_allocation = ((ctrl >> 4) & 3) + 1;
        const std::size_t times = kind == 0xB ? 16 * (1 + ((ctrl >> 4) & 7)) : 1;
        for (std::size_t k = 1; k < times && s.frames.size() + 1 < MAX_CALLS; ++k) s.frames.push_back(f);
        s.frames.push_back(std::move(f));
    }
    return s;
}

// Whether the bytes hold a start code: two zeros and a one.
inline bool has_start_code(const std::uint8_t *d, std::int32_t size) {
    for (std::int32_t i = 2; i < size; ++i)
        if (d[i] == 1 && d[i - 1] == 0 && d[i - 2] == 0) return true;
    return false;
}

} // namespace sorvel::fuzz

#endif
