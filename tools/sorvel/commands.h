// The tool's commands; main.cpp parses the arguments into these.
#ifndef SORVEL_TOOL_COMMANDS_H
#define SORVEL_TOOL_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "carriage.h"
#include "input/source.h"
#include "output/sink.h"
#include "output/timing.h"

namespace sorvel::tool {

struct split_options {
    std::string input;
    source_options source;
    sink_options main_sink, embedded_sink;
    std::string main_path, embedded_path, desc_path, out_dir;
    std::uint64_t max_frames = 0;       // --frames, 0: all
    double duration = 0;                // --duration in seconds, 0: all
    std::optional<rational> frame_rate; // --framerate, for a raw input
    write_mode mode = write_mode::automatic;
    bool quiet = false;
    bool strip_sei = false; // --strip-sei: the library's main stream exactly
    overwrite_rule overwrite = overwrite_rule::ask; // -y, -n
};

struct mux_options {
    std::string main_path, embedded_path, desc_path, codec, output;
    std::vector<std::pair<std::string, std::string>> input_options; // --input-option, for both inputs
    double input_timeout = 10;                                      // --input-timeout, for both inputs
    sink_options output_sink;
    std::optional<rational> frame_rate;
    aud_mode aud = aud_mode::automatic;
    bool pad = false;
    bool cut = false;
    std::uint64_t max_frames = 0; // --frames, 0: all
    bool quiet = false;
    bool strict = false;
    bool force_codec = false;
    overwrite_rule overwrite = overwrite_rule::ask; // -y, -n
};

struct info_options {
    std::string input;
    source_options source;
    std::uint64_t max_frames = 0;
    double duration = 0;
    bool json = false;
    bool show_frames = false; // --show-frames: one line per access unit
    bool strip_sei = false;   // --strip-sei: main figures of the library's main stream, as split --strip-sei
    bool quiet = false;
    std::string plot;                               // --plot FILE.png
    overwrite_rule overwrite = overwrite_rule::ask; // -y, -n, for --plot
};

struct preview_options {
    std::string input, output;
    source_options source;
    std::vector<std::uint64_t> frames; // ascending, each once
    int width = 320;                   // of the main picture's cell
    bool boxes = false;
    overwrite_rule overwrite = overwrite_rule::ask; // -y, -n
};

// Frames for --frames: "0,5,10-20"; nothing and why in `error` when not that.
std::vector<std::uint64_t> parse_frame_list(const std::string &text, std::string &error);

int run_split(const split_options &opt);
int run_mux(const mux_options &opt);
int run_info(const info_options &opt);
int run_preview(const preview_options &opt);

} // namespace sorvel::tool

#endif
