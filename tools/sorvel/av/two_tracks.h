// One file with both video streams and the descriptions (split -o F
// --tracks): main and embedded as two video tracks, main first and the
// default, and a timed text track of one JSON cue per frame with a
// description. Written from the two container outputs the run made (their
// times as the paired outputs gave them), interleaved by decode time; and
// read back: the tracks such a file has.
#ifndef SORVEL_TOOL_AV_TWO_TRACKS_H
#define SORVEL_TOOL_AV_TWO_TRACKS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "av/module.h"

namespace sorvel::tool {

void av_write_tracks(const std::string &main, const std::string &embedded, const std::vector<text_cue> &cues,
                     std::unique_ptr<file_output> out, const std::string &muxer);
track_layout av_read_layout(const std::string &path);
void av_read_cues(const std::string &path, int stream, const std::function<void(const std::string &)> &cue);

} // namespace sorvel::tool

#endif
