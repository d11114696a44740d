// The words every part of the tool shares about a stream of access units:
// one unit's bytes and times, the input's clock, and what a read came to.
// Inputs make them, the read loop and the outputs take them; nothing here
// knows where the units come from or go.
#ifndef SORVEL_TOOL_STREAM_H
#define SORVEL_TOOL_STREAM_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "codec.h"

namespace sorvel::tool {

// One access unit inside its input's buffer.
struct au_view {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    // The input's last access unit, and the input ends inside it (see
    // au_splitter::ends_mid_unit): the commands drop it unless --strict.
    bool incomplete = false;
};

constexpr std::int64_t NO_TIME = INT64_MIN;

// An access unit's timing, in the stream's time base; NO_TIME when unknown.
struct au_time {
    std::int64_t pts = NO_TIME;
    std::int64_t dts = NO_TIME;
    std::int64_t duration = 0;
    bool key = false;
    // The libavformat module's timer has run libavcodec's parser over the
    // unit: its key frame verdict (1 a key frame, 0 not), so that the
    // module's sink, whose parser would see the same units in the same
    // order, need not parse it again; -1 when not parsed.
    std::int8_t parsed_key = -1;
};

struct rational {
    int num = 0, den = 0; // 0/0: unknown
};

// FFmpeg's raw demuxers assume this rate.
inline constexpr rational DEFAULT_FRAME_RATE{25, 1};

// What outputs need to know of the input's video stream.
struct stream_params {
    codec_id codec = codec_id::h264;
    rational time_base;
    rational frame_rate;
    bool timed = false; // packets carry timestamps
    bool live = false;  // a network input or a pipe: no end known ahead
};

// A time in seconds, or nothing for NO_TIME or an unknown time base.
inline std::optional<double> seconds(std::int64_t t, rational time_base) {
    if (t == NO_TIME || time_base.den == 0) return std::nullopt;
    return static_cast<double>(t) * time_base.num / time_base.den;
}

// What an input read, once it ended: check_summary's verdict goes by it.
struct read_summary {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t leading_bytes = 0;
    bool ends_mid_unit = false;
    bool stopped = false; // the run stopped before the input's end
};

} // namespace sorvel::tool

#endif
