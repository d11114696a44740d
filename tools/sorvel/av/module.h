// The tool's libavformat side, a module loaded on first use: raw Annex B
// input and output, which never need it, do not pay for loading FFmpeg's
// libraries (some 130 shared objects) at start-up.
//
// This table is the boundary. The files of av/ run inside the module
// (sorvel-av.so), but for the tool's side of it: loader (finds and loads
// the module; the only code that knows where it is), calls (times each call
// for --max-stall) and module_path. Only av/ includes FFmpeg's headers.
#ifndef SORVEL_TOOL_AV_MODULE_H
#define SORVEL_TOOL_AV_MODULE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endpoints.h"
#include "io/output_file.h"
#include "picture/decoder.h"
#include "picture/image.h"

namespace sorvel::tool {

// How the module reads an input the tool has opened already (a pipe: the
// bytes peeked at come first); for a file or a URL libavformat opens `path`
// itself and `read` is empty.
struct av_input {
    std::string path;
    std::string name; // for messages
    std::function<std::size_t(std::uint8_t *, std::size_t)> read;
    std::shared_ptr<void> owner; // kept alive with the source
    // The tool's run/run_control.h: a network input stops waiting once it is true;
    // the access unit a stop cut short is reported to the run's note.
    bool (*stop_requested)() = nullptr;
    void (*dropped_at_stop)(const std::string &input, std::uint64_t index) = nullptr;
    // A network input ended by itself after its first frame (its sender
    // went silent or closed the connection): the run ends as at the end of
    // a file, and its note says why.
    void (*input_ended)(const std::string &input, const std::string &why) = nullptr;
};

// A description for the two-track file: the main access unit it belongs
// to (in decode order, counted from 0) and its JSON line.
struct text_cue {
    std::uint64_t unit = 0;
    std::string text;
};

// The tracks of a file: its video streams in order, and its text track of
// descriptions (-1: none).
struct track_layout {
    std::vector<int> video;
    int text = -1;
};

struct av_module {
    int version; // AV_MODULE_VERSION of the module's build
    // Whether the first bytes of an input are a container libavformat knows
    // (not a raw H.264 or H.265 stream, which the tool reads itself).
    bool (*probes_as_container)(const std::uint8_t *data, std::size_t size);
    // The source of the input's video stream; failures throw tool_error.
    std::unique_ptr<au_source> (*open)(av_input in, const source_options &opt);

    // Outputs (av/output.h): the form a name or --*-format says,
    // refusals thrown; "" for a format --*-format takes, else why not; a
    // container sink writing into `out`, its warnings through `warn` (the
    // tool's message(), which keeps the progress line whole); the timer a
    // container output takes.
    output_form (*choose_form)(const std::string &path, const sink_options &opt, codec_id codec);
    std::string (*format_problem)(const std::string &format);
    std::unique_ptr<au_sink> (*open_sink)(std::unique_ptr<file_output> out, const std::string &muxer,
                                          const stream_params &params, bool in_place, bool each_unit,
                                          void (*warn)(const std::string &line));
    // A URL or a playlist libavformat opens itself (output_form::own_io);
    // an RTP output's session description into `sdp` when one is given.
    std::unique_ptr<au_sink> (*open_url_sink)(const std::string &url, const std::string &muxer,
                                              const stream_params &params, const sink_options &opt,
                                              std::unique_ptr<file_output> sdp, void (*warn)(const std::string &line));
    std::unique_ptr<au_timer> (*make_timer)(codec_id codec);
    // The two-track file (av/two_tracks.h) from a run's container outputs
    // `main` and `embedded` ("" for none), into `out`; failures throw.
    void (*write_tracks)(const std::string &main, const std::string &embedded, const std::vector<text_cue> &cues,
                         std::unique_ptr<file_output> out, const std::string &muxer);
    track_layout (*read_layout)(const std::string &path);
    void (*read_cues)(const std::string &path, int stream, const std::function<void(const std::string &)> &cue);

    // Pictures (av/picture.h): a decoder of the codec's access
    // units, and an image as the bytes of a PNG file; failures throw.
    std::unique_ptr<picture_decoder> (*open_decoder)(codec_id codec);
    std::vector<std::uint8_t> (*encode_png)(const image &img);
};

constexpr int AV_MODULE_VERSION = 7;

// The module's one entry point, found with dlsym.
constexpr const char *AV_MODULE_ENTRY = "sorvel_av_module";
using av_module_entry = const av_module *();

} // namespace sorvel::tool

#endif
