// Where a stream of access units goes. Raw Annex B for `.264`, `.265`, ...
// and `-`; containers through libavformat. Each implementation sits behind
// this; file conventions (temporary name, rename when complete) live in io.h.
#ifndef SORVEL_TOOL_OUTPUT_SINK_H
#define SORVEL_TOOL_OUTPUT_SINK_H

#include <cstdint>
#include <memory>
#include <string>

#include "input/source.h"
#include "io.h"

namespace sorvel::tool {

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
    bool quiet = false; // -q: no warnings about what the container needed mended
};

// How a file output of a run with this input stands while it is written.
placement output_placement(const stream_params &params, write_mode mode);

// What an output holds: raw Annex B, or a libavformat container.
struct output_form {
    bool raw = true;
    std::string muxer;     // libavformat's name of the container ("mp4", "matroska", "mpegts", ...)
    std::string extension; // for split -o DIR: the codec's (264, 265) or the container's first
};

// The form --*-format names, else the one `path`'s name says; raw for "-"
// and names no container claims. A name or format whose container cannot
// hold the codec, and raw bytes under a container's name, throw.
output_form choose_form(const std::string &path, const sink_options &opt, codec_id codec);

// A name one of libavformat's containers claims (d.mp4, d.png): no name
// for a file that is not one. False when the module does not load.
bool names_container(const std::string &path);

// "" when --*-format knows `format` (raw, or a libavformat muxer's name or
// extension), else why not: the parser's check.
std::string format_problem(const std::string &format);

// After commit(): "wrote NAME (N bytes)" unless `quiet`, or, for an output
// left unwritten, a note saying so whatever `quiet`.
void report_output(const au_sink &out, bool quiet);

// Opens the output `path` ("-": standard output) for a stream like `params`.
std::unique_ptr<au_sink> open_sink(const std::string &path, const stream_params &params, const sink_options &opt);

} // namespace sorvel::tool

#endif
