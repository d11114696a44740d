// What the commands' options share: checks, help lines, and the flags
// several commands take alike.
#ifndef SORVEL_TOOL_CLI_OPTIONS_H
#define SORVEL_TOOL_CLI_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "io/output_policy.h"
#include "output/sink.h"

namespace sorvel::tool {

// Checks made once, for every command.
struct shared_checks {
    CLI::IsMember codecs;        // --codec
    CLI::Validator formats;      // --main-format and the like
    CLI::Validator rates;        // --framerate
    CLI::Validator frame_count;  // --frames N
    CLI::Validator stream_index; // --stream
    CLI::Validator duration;     // --duration, --input-timeout
    CLI::Validator stall;        // --max-stall
};
shared_checks make_checks();

// --input-option KEY=VALUE, and the pairs it gave.
extern const CLI::Validator KEY_VALUE;
std::vector<std::pair<std::string, std::string>> key_values(const std::vector<std::string> &words);

extern const char *const INPUT_HELP;
extern const char *const CODEC_HELP;
extern const char *const STREAM_HELP;
extern const char *const INPUT_OPTION_HELP;
extern const char *const INPUT_FORMAT_HELP;
extern const char *const FORMAT_HELP;
extern const char *const RATE_HELP;
extern const char *const VERBOSE_HELP;
extern const char *const STRICT_HELP;
extern const char *const FORCE_CODEC_HELP;
extern const char *const MAX_STALL_HELP;
extern const char *const INPUT_TIMEOUT_HELP;

// The options of one input, the same on split, info and preview: --codec
// (and --force-codec, which preview does not take), --stream,
// --input-option (its words into `words`, key_values() after parsing),
// --input-format, --input-timeout, and --max-stall into `max_stall`.
void add_input_options(CLI::App *cmd, const shared_checks &c, source_options &source, std::vector<std::string> &words,
                       double &max_stall, bool force_codec = true);

// --write-in-place / --atomic and --no-fsync, the same on split and mux.
struct write_flags {
    bool in_place = false, atomic = false, no_fsync = false;
    void add(CLI::App *cmd);
    write_mode mode() const;
};

// What network and HLS outputs take, the same on split and mux:
// --realtime / --no-realtime, --hls-time, --hls-segment.
struct stream_output_flags {
    bool realtime = false, no_realtime = false;
    double hls_time = 2;
    std::string hls_segment = "ts";
    void add(CLI::App *cmd, const shared_checks &c);
    // Into the outputs' options.
    void apply(sink_options &opt) const;
    // Whether the access units go out at the pace of their timestamps:
    // --realtime, else a file's sent to the network (a live input comes at
    // its own pace).
    bool paced(bool live_input, bool network_output) const {
        return realtime || (!no_realtime && !live_input && network_output);
    }
};

// --sdp FILE belongs to an RTP output.
void check_sdp(const std::string &sdp, const output_form &form, const std::string &output, const char *option);

// -y / -n, the same on every command that writes a file.
struct overwrite_flags {
    bool yes = false, no = false;
    void add(CLI::App *cmd);
    overwrite_rule rule() const;
};

} // namespace sorvel::tool

#endif
