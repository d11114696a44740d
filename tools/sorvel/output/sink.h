// Where a stream of access units goes. Raw Annex B for `.264`, `.265`, ...
// and `-`; containers through libavformat. Each implementation sits behind
// this; file conventions (temporary name, rename when complete) live in io/output_file.h.
#ifndef SORVEL_TOOL_OUTPUT_SINK_H
#define SORVEL_TOOL_OUTPUT_SINK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "endpoints.h"
#include "io/output_file.h"

namespace sorvel::tool {

// How a file output of a run with this input stands while it is written.
placement output_placement(const stream_params &params, write_mode mode);

// The form --*-format names, else the one `path`'s name says; raw for "-"
// and names no container claims. A name or format whose container cannot
// hold the codec, and raw bytes under a container's name, throw.
output_form choose_form(const std::string &path, const sink_options &opt, codec_id codec);

// A name one of libavformat's containers claims (d.mp4, d.png): no name
// for a file that is not one. False when the module does not load.
bool names_container(const std::string &path);

// An HLS playlist's segments are named after it beside it
// (index0.ts, index_init.mp4): an input among those names would be written
// over while it is read. Throws then.
void refuse_segments_over_inputs(const std::string &playlist, const output_form &form,
                                 const std::vector<std::string> &inputs);

// "" when --*-format knows `format` (raw, or a libavformat muxer's name or
// extension), else why not: the parser's check.
std::string format_problem(const std::string &format);

// After commit(): "wrote NAME (N bytes)" unless `quiet`, or, for an output
// left unwritten, a note saying so whatever `quiet`.
void report_output(const au_sink &out, bool quiet);

// Opens the output `path` ("-": standard output) for a stream like `params`.
std::unique_ptr<au_sink> open_sink(const std::string &path, const stream_params &params, const sink_options &opt);
// The same, in the form choose_form gave for `path` and `opt` already.
std::unique_ptr<au_sink> open_sink(const std::string &path, const output_form &form, const stream_params &params,
                                   const sink_options &opt);

} // namespace sorvel::tool

#endif
