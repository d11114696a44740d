// The two ends of a run, as interfaces: where access units come from
// (au_source) and where they go (au_sink), and the timer a container output
// takes (au_timer). The tool's raw implementations and the libavformat
// module's (av/) both implement them; the commands, the read loop and the
// paired outputs see nothing else of either.
#ifndef SORVEL_TOOL_ENDPOINTS_H
#define SORVEL_TOOL_ENDPOINTS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stream.h"

namespace sorvel::tool {

// The input's tracks beside its video stream, from a container source to a
// container sink (av/tracks.h): opaque to the tool.
struct track_feed;

struct source_options {
    std::string codec;                                              // --codec, or "" to tell from the name or the data
    int stream = -1;                                                // --stream, or -1 for the first video stream
    std::vector<std::pair<std::string, std::string>> input_options; // --input-option KEY=VALUE
    bool force_codec = false;  // --force-codec: a raw stream is read as --codec whatever its headers say
    bool quiet = false;        // -q: no warnings
    bool strict = false;       // --strict: a stream cut short fails the run
    std::string format{};      // --input-format: libavformat's format, whatever the data says
    double input_timeout = 10; // --input-timeout: a network input silent this long has ended
    // A container main output is to keep the input's other tracks (less
    // audio with --no-audio, none with --video-only).
    bool other_tracks = false;
    bool no_audio = false;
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
    // The part of the input read so far (0 to 1), for the progress bar when
    // size() does not bound what next() gives (a container file); -1 when
    // unknown.
    virtual double read_fraction() const { return -1; }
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
    // With source_options::other_tracks: the input's other tracks, for a
    // sink's add_tracks(); none for raw Annex B.
    virtual std::shared_ptr<track_feed> other_tracks() { return nullptr; }
};

class au_sink {
public:
    virtual ~au_sink() = default; // an uncommitted output leaves nothing behind, unless in place
    // One access unit, with its complete times (output/timing.h) in the time
    // base of the sink's stream_params; a container takes its key frames
    // from the bytes.
    virtual void write(const std::uint8_t *data, std::size_t size, const au_time &time) = 0;
    // What is buffered, written out; a failure (a full disk) throws.
    virtual void flush() = 0;
    // The rest of the output (a container's trailer) written out: after it
    // only commit(). A failure throws.
    virtual void finish() = 0;
    // The output in its place, complete (finish() first if not done).
    virtual void commit() = 0;
    virtual const std::string &name() const = 0;
    virtual std::uint64_t bytes_written() const = 0;
    // Whether the output keeps the times write() is given (a container).
    virtual bool timed() const { return false; }
    // The input's other tracks, written beside the video as they came (a
    // container); before the first write().
    virtual void add_tracks(std::shared_ptr<track_feed> feed) { (void)feed; }
    // False when finish() found no access unit at all to write: commit() then
    // leaves no file (a container cannot be written without the codec
    // parameters the first access unit brings; a file under the name stays).
    virtual bool written() const { return true; }
};

enum class write_mode {
    automatic, // in place when the input is live, else atomic
    in_place,  // --write-in-place
    atomic,    // --atomic
};

struct sink_options {
    std::string format;              // --main-format / --embedded-format / --format, or "" to go by the name
    std::string option = "--format"; // which of them, for the messages
    write_mode mode = write_mode::automatic;
    bool quiet = false;             // -q: no warnings about what the container needed mended
    std::string sdp;                // --sdp: where an RTP output's session description goes
    double hls_time = 2;            // --hls-time: seconds a segment lasts at least (cut at the next key frame)
    std::string hls_segment = "ts"; // --hls-segment: ts or fmp4
    // The tool's run/run_control.h: a URL output stops waiting on its
    // receiver once it is true (after a grace for its end to go out).
    bool (*stop_requested)() = nullptr;
};

// What an output holds: raw Annex B, or a libavformat container.
struct output_form {
    bool raw = true;
    std::string muxer;     // libavformat's name of the container ("mp4", "matroska", "mpegts", ...)
    std::string extension; // for split -o DIR: the codec's (264, 265) or the container's first
    // libavformat opens the output itself: a URL (udp://, rtsp://, ...), or
    // a playlist whose muxer writes its segments beside it (HLS).
    bool own_io = false;
    bool network = false; // a URL: sent, not stored
};

// Completes the times of one stream's access units, in decode order: the
// libavformat module's stream_timer (av/timer.h).
class au_timer {
public:
    using emit_fn = std::function<void(const std::uint8_t *data, std::size_t size, const au_time &time)>;
    virtual ~au_timer() = default;
    // Presentation times made from the pictures' order are the decode times
    // of their slots plus this (the embedded stream: the main stream's lead).
    virtual void set_offset(std::int64_t offset) = 0;
    // An access unit in decode order with what the input says of its times.
    // Units whose times are complete go to `emit` in decode order, this one
    // perhaps among them; one that waits is copied.
    virtual void push(const std::uint8_t *data, std::size_t size, const au_time &time, const emit_fn &emit) = 0;
    // The end of the stream: every unit still waiting goes out.
    virtual void finish(const emit_fn &emit) = 0;
    // pts - dts of the first unit out; NO_TIME before.
    virtual std::int64_t lead() const = 0;
};

} // namespace sorvel::tool

#endif
