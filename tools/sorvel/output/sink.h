// Where a stream of access units goes. Raw Annex B for `.264`, `.265`, ...
// and `-`; containers through libavformat. Each implementation sits behind
// this; file conventions (temporary name, rename when complete) live in io.h.
#ifndef SORVEL_TOOL_OUTPUT_SINK_H
#define SORVEL_TOOL_OUTPUT_SINK_H

#include <cstdint>
#include <memory>
#include <string>

#include "input/source.h"

namespace sorvel::tool {

class au_sink {
public:
    virtual ~au_sink() = default; // an uncommitted output leaves nothing behind
    // One access unit, with the timing of the input's access unit it came from.
    virtual void write(const std::uint8_t *data, std::size_t size, const au_time &time) = 0;
    // Everything written out; a failure (a full disk) throws.
    virtual void flush() = 0;
    // The output in its place, complete (container trailers written).
    virtual void commit() = 0;
    virtual const std::string &name() const = 0;
    virtual std::uint64_t bytes_written() const = 0;
};

struct sink_options {
    std::string format; // --main-format / --embedded-format, or "" to go by the name
};

// Opens the output `path` ("-": standard output) for a stream like `params`.
std::unique_ptr<au_sink> open_sink(const std::string &path, const stream_params &params, const sink_options &opt);

} // namespace sorvel::tool

#endif
