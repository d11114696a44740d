/*
 * Decides what form an output takes and opens the sink for it. A path and its options first become
 * an output_form, by name alone for plain raw outputs and through the FFmpeg module otherwise.
 * open_in_form then builds a raw_sink, a muxer sink that does its own I/O, or a muxer sink that
 * writes through an output_stream. Separate checks let a caller test a format, a name or a
 * playlist's segments before opening.
 */
#include "output/sink.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "av/calls.h"
#include "av/loader.h"
#include "io/descriptors.h"
#include "io/input_file.h"
#include "output/raw_sink.h"
#include "run/progress.h"
#include "run/run_control.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

// Names that are raw Annex B whatever libavformat knows: standard output,
// the codec's extensions, and names without an extension (a device, a
// fifo), which no muxer claims.
bool raw_by_name(const std::string &path) {
    if (is_url(path)) return false;
    if (path.empty() || path == "-" || codec_from_path(path)) return true;
    // Only the last path component is searched, so a dot in a directory name, as in out.d/video,
    // does not count as an extension.
    const std::size_t slash = path.find_last_of('/');
    return path.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos;
}

// The line goes through "%s" so that a percent sign in it is not taken as a conversion.
void warn_line(const std::string &line) { message("%s", line.c_str()); }
void drop_line(const std::string &) {}

const av_module *module_for(const std::string &what) { return &require_module(what + ": containers"); }

// Opens the sink for a form already chosen; it does not check the form against the path again.
std::unique_ptr<au_sink> open_in_form(const std::string &path, const output_form &form, const stream_params &params,
                                      const sink_options &opt) {
    const placement where = output_placement(params, opt.mode);
    // Followed as it grows: every access unit goes out at once.
    const bool each_unit = params.live || where == placement::in_place;
    if (form.raw) return std::make_unique<raw_sink>(path, where, each_unit);
    if (form.own_io) {
        if (form.muxer == "hls") {
            // The segments go beside the playlist: its directory is made, as split -o makes its own.
            const std::filesystem::path dir = std::filesystem::path(path).parent_path();
            // A directory that already exists leaves ec clear, so only a real failure throws.
            std::error_code ec;
            if (!dir.empty()) std::filesystem::create_directories(dir, ec);
            if (ec) throw tool_error("cannot create directory '" + dir.string() + "': " + ec.message());
        }
        // The session description is a file of the tool's, replaced whole.
        std::unique_ptr<file_output> sdp;
        // Stays null when no session description is asked for; the sink takes ownership either
        // way.
        if (!opt.sdp.empty()) sdp = tool_output(std::make_unique<output_stream>(opt.sdp, placement::atomic));
        // opt is const, so the stop check is added to a copy.
        sink_options url_opt = opt;
        url_opt.stop_requested = stop_requested;
        return guard_sink(module_for(path)->open_url_sink(path, form.muxer, params, url_opt, std::move(sdp),
                                                          opt.quiet ? drop_line : warn_line),
                          params.live || form.network);
    }
    return guard_sink(module_for(path)->open_sink(tool_output(std::make_unique<output_stream>(path, where)), form.muxer,
                                                  params, where == placement::in_place, each_unit,
                                                  opt.quiet ? drop_line : warn_line),
                      params.live);
}

} // namespace

// An empty result means the format is usable. A module that fails to load is reported as text
// here, not thrown.
std::string format_problem(const std::string &format) {
    if (format == "raw") return "";
    std::string why;
    const av_module *m = load_av_module(why);
    if (m == nullptr) return module_missing("containers", why);
    return m->format_problem(format);
}

bool names_container(const std::string &path) {
    if (raw_by_name(path)) return false;
    const std::size_t dot = path.find_last_of('.');
    // For a URL without a dot, npos + 1 wraps to 0 and ext is the whole path; the dot test below
    // turns it down.
    const std::string ext = path.substr(dot + 1);
    if (ext == "jsonl" || ext == "json" || ext == "ndjson" || ext == "txt") return false; // without FFmpeg's libraries
    // Muxers' extensions are short and alphanumeric: "./parts", ".x.partial-1"
    // and names without a dot need no module (loading it takes ~50 ms).
    if (dot == std::string::npos || ext.empty() || ext.size() > 8 ||
        !std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
        return false;
    }
    std::string why;
    const av_module *m = load_av_module(why);
    // Without the module no name counts as a container, and the caller gets no error from here.
    if (m == nullptr) return false;
    try {
        // Only the name is being asked about, so default options and H.264 serve as a probe.
        return !m->choose_form(path, sink_options{}, codec_id::h264).raw;
    } catch (const tool_error &) {
        return true; // a container's name that cannot hold the stream
    }
}

// Throws when an input sits in the playlist's directory under a name its segments could take.
// Forms other than hls pass at once.
void refuse_segments_over_inputs(const std::string &playlist, const output_form &form,
                                 const std::vector<std::string> &inputs) {
    if (form.muxer != "hls") return;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path pl(playlist);
    // weakly_canonical accepts paths that do not exist yet and resolves links and dots, so two
    // spellings of one directory compare equal. A bare playlist name stands for the current
    // directory.
    const fs::path dir = fs::weakly_canonical(fs::absolute(pl.parent_path().empty() ? "." : pl.parent_path(), ec), ec);
    const std::string base = pl.stem().string();
    for (const auto &in : inputs) {
        if (in.empty() || in == "-" || is_url(in)) continue;
        const fs::path p = fs::weakly_canonical(fs::absolute(in, ec), ec);
        if (ec || p.parent_path() != dir) continue;
        const std::string name = p.filename().string();
        bool clash = name == base + "_init.mp4";
        // With playlist live.m3u8 the base is "live": live12.ts leaves "12.ts", two digits and
        // then .ts, a clash. live.ts has no digits and live12 nothing after them, so both pass.
        if (name.rfind(base, 0) == 0) {
            const std::string rest = name.substr(base.size());
            const std::size_t digits = rest.find_first_not_of("0123456789");
            clash = clash || (digits > 0 && digits != std::string::npos &&
                              (rest.substr(digits) == ".ts" || rest.substr(digits) == ".m4s"));
        }
        if (clash) {
            throw tool_error("'" + in + "' is named as a segment of the playlist '" + playlist +
                             "': the playlist's segments would replace it");
        }
    }
}

// An explicit mode wins over params.live; only automatic looks at it.
placement output_placement(const stream_params &params, write_mode mode) {
    if (mode == write_mode::automatic) return params.live ? placement::in_place : placement::atomic;
    return mode == write_mode::in_place ? placement::in_place : placement::atomic;
}

// Format "raw" on a name that is not raw, such as x.mp4, still goes to the module.
output_form choose_form(const std::string &path, const sink_options &opt, codec_id codec) {
    // Raw runs do not load FFmpeg's libraries.
    if ((opt.format.empty() || opt.format == "raw") && raw_by_name(path)) return {true, "", codec_extension(codec)};
    return module_for(opt.format.empty() ? path : opt.option + " " + opt.format)->choose_form(path, opt, codec);
}

// The notice that nothing was written appears even when quiet; only the success line is held back.
void report_output(const au_sink &out, bool quiet) {
    if (!out.written()) {
        message("sorvel: %s: no frames, not written (a container needs the parameter sets its first frame brings)",
                out.name().c_str());
    } else if (!quiet) {
        message("%s %s (%llu bytes)", is_url(out.name()) ? "sent" : "wrote", out.name().c_str(),
                static_cast<unsigned long long>(out.bytes_written()));
    }
}

// The terminal check comes before the form is chosen, so a refused output does not load the
// module.
std::unique_ptr<au_sink> open_sink(const std::string &path, const stream_params &params, const sink_options &opt) {
    refuse_terminal_output(path);
    return open_in_form(path, choose_form(path, opt, params.codec), params, opt);
}

// Takes a form from an earlier choose_form, so a caller can check it, as
// refuse_segments_over_inputs does, before anything is opened.
std::unique_ptr<au_sink> open_sink(const std::string &path, const output_form &form, const stream_params &params,
                                   const sink_options &opt) {
    refuse_terminal_output(path);
    return open_in_form(path, form, params, opt);
}

} // namespace sorvel::tool
