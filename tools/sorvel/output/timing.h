// The timestamps outputs carry, worked out in one place before the sinks.
//
// A timed input's pass through as they are. A raw input (Annex B has none)
// gets decode times from the frame index at a frame rate, and presentation
// times from the pictures' order: a reorder buffer as deep as the stream's
// SPS allows (libavcodec's decoder reads it) hands out the presentation
// slots as a decoder outputs pictures, and decode times move back by that
// depth so that no picture is presented before it is decoded. An input with
// presentation times alone (Matroska) gets the presentation times, in order
// and that depth behind, as decode times.
//
// The embedded stream runs on the main stream's clock: the embedded access
// unit carried in main access unit i is decoded at main unit i's decode
// time, and its pictures, in their own order, are presented at the main
// stream's presentation times (decode times plus the main stream's lead,
// its first pts - dts). Both outputs then share their decode times, start
// together and step frame for frame.
#ifndef SORVEL_TOOL_OUTPUT_TIMING_H
#define SORVEL_TOOL_OUTPUT_TIMING_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoints.h"

namespace sorvel::tool {

// --framerate: 25, 29.97, 30000/1001; nothing for a bad one.
std::optional<rational> parse_frame_rate(const std::string &text);

// The outputs' time base and the main stream's times as the input gives them.
class output_clock {
public:
    // frame_rate: for an input without timestamps (--framerate, else 25);
    // one with its own gets a warning, unless quiet.
    output_clock(const stream_params &input, const std::optional<rational> &frame_rate, bool quiet);
    // The input's parameters with a time base and a frame rate: the outputs'.
    const stream_params &params() const { return params_; }
    // Access unit `index` of the main stream: the input's times, or for a
    // raw input the index as decode time and no presentation time.
    au_time main(const au_time &in, std::uint64_t index) const;

private:
    stream_params params_;
    bool from_index_;
};

// The main and embedded outputs of one split, timed together. Raw outputs
// get every access unit at once; containers when its times are known.
class paired_outputs {
public:
    // Either may be null. Timing a container output takes the libavformat
    // module: a failure to load it throws.
    paired_outputs(au_sink *main, au_sink *embedded, codec_id codec);
    // One access unit of the input: its main and embedded parts (either may
    // be empty) and the main stream's times as output_clock gives them.
    void write(const std::uint8_t *main, std::size_t main_size, const std::uint8_t *embedded, std::size_t embedded_size,
               const au_time &main_time);
    // The end of the input: the units still waiting go out.
    void drain();
    // Told each main access unit's index and its completed times as it goes
    // out to a timed output (the page of `view` pairs pictures with them).
    std::function<void(std::uint64_t index, const au_time &time)> on_main_time;

private:
    struct carried {
        std::uint64_t carrier; // the main unit it came in
        std::vector<std::uint8_t> data;
    };
    struct carried_view {
        const std::uint8_t *data = nullptr;
        std::size_t size = 0;
    };
    void main_out(const std::uint8_t *data, std::size_t size, const au_time &time);
    void release(std::uint64_t upto, const au_time &carrier_time);

    au_sink *main_, *embedded_;
    // Made when a container output needs the times.
    std::unique_ptr<au_timer> main_timer_, embedded_timer_;
    std::deque<carried> waiting_; // embedded units whose carrier has no times yet
    carried_view current_;        // the embedded unit of the write() under way, not yet copied
    std::uint64_t main_in_ = 0, main_done_ = 0;
    bool offset_set_ = false;
    au_time last_main_;
};

} // namespace sorvel::tool

#endif
