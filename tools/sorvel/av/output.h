// The output side of the libavformat module (av/module.h): what a
// name or a format holds, container sinks and the timers they take.
#ifndef SORVEL_TOOL_OUTPUT_AV_OUTPUT_H
#define SORVEL_TOOL_OUTPUT_AV_OUTPUT_H

#include <memory>
#include <string>

#include "endpoints.h"
#include "io/output_file.h"

namespace sorvel::tool {

// choose_form (output/sink.h), by libavformat's muxers.
output_form av_choose_form(const std::string &path, const sink_options &opt, codec_id codec);
// "" when --*-format knows `format`, else why not.
std::string av_format_problem(const std::string &format);
std::unique_ptr<au_sink> av_open_sink(std::unique_ptr<file_output> out, const std::string &muxer,
                                      const stream_params &params, bool in_place, bool each_unit,
                                      void (*warn)(const std::string &line));
std::unique_ptr<au_sink> av_open_url_sink(const std::string &url, const std::string &muxer, const stream_params &params,
                                          const sink_options &opt, std::unique_ptr<file_output> sdp,
                                          void (*warn)(const std::string &line));
std::unique_ptr<au_timer> av_make_timer(codec_id codec);

} // namespace sorvel::tool

#endif
