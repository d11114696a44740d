// Where a command's access units come from. Raw Annex B files and pipes go
// through the tool's own reader (exact and fast); containers and network
// inputs through libavformat. Each implementation sits behind this.
#ifndef SORVEL_TOOL_INPUT_SOURCE_H
#define SORVEL_TOOL_INPUT_SOURCE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "au_reader.h"
#include "codec.h"

namespace sorvel::tool {

constexpr std::int64_t NO_TIME = INT64_MIN;

// An access unit's timing, in the stream's time base; NO_TIME when unknown.
struct au_time {
    std::int64_t pts = NO_TIME;
    std::int64_t dts = NO_TIME;
    std::int64_t duration = 0;
    bool key = false;
};

struct rational {
    int num = 0, den = 0; // 0/0: unknown
};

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

struct source_options {
    std::string codec;                                              // --codec, or "" to tell from the name or the data
    int stream = -1;                                                // --stream, or -1 for the first video stream
    std::vector<std::pair<std::string, std::string>> input_options; // --input-option KEY=VALUE
    bool force_codec = false; // --force-codec: a raw stream is read as --codec whatever its headers say
    bool quiet = false;       // -q: no warnings
    bool strict = false;      // --strict: a stream cut short fails the run
    std::string format{};     // --input-format: libavformat's format, whatever the data says
    double input_timeout = 10; // --input-timeout: a network input silent this long has ended
};

class au_source {
public:
    virtual ~au_source() = default;
    // The next access unit and its timing, or false at the end; the bytes
    // stay valid until the next call. Failures throw tool_error.
    virtual bool next(au_view &au, au_time &time) = 0;
    virtual const stream_params &params() const = 0;
    // After the end: what was read, for check_summary.
    virtual read_summary summary() const = 0;
    virtual const std::string &name() const = 0;
    // Bytes to expect, for the progress bar; 0 when unknown.
    virtual std::uint64_t size() const = 0;
    // The access units a read may start at instead of the first: those the
    // container's index marks as key frames, in order, where that index
    // lists every access unit of the stream (so that their numbers are
    // known, not guessed); else none.
    virtual std::vector<std::uint64_t> key_frames() const { return {}; }
    // Before the first next(): the reading starts at key frame `frame`, one
    // of key_frames(), and next() gives it first. False when the container
    // did not land there; nothing was read then and the source is spent.
    virtual bool start_at(std::uint64_t frame) {
        (void)frame;
        return false;
    }
};

// Opens `path` ("-": standard input) the way its name and contents say.
std::unique_ptr<au_source> open_source(const std::string &path, const source_options &opt);

} // namespace sorvel::tool

#endif
