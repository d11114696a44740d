/*
 * Cuts an input into access units and writes up to three things from it: the main stream, the
 * embedded stream carried in it, and the descriptions as JSON Lines. add_split binds the command
 * line to one split_options held by split_command; settle has to come before run, since it fills
 * in the write mode, overwrite rule and frame rate that run_split reads. With --tracks, run_split
 * passes control to write_tracks or read_tracks, and write_tracks calls run_split again on scratch
 * files, getting the descriptions back through a shared cue list. A plain run settles names and
 * forms, opens the outputs, loops over the units, then finishes both streams before it commits
 * either.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "av/loader.h"
#include "av/calls.h"
#include "cli/library.h"
#include "desc_jsonl.h"
#include "input/source.h"
#include "io/output_file.h"
#include "io/input_file.h"
#include "io/output_policy.h"
#include "io/scratch_dir.h"
#include "main_stream.h"
#include "output/sink.h"
#include "output/timing.h"
#include "run/pacer.h"
#include "run/progress.h"
#include "run/read_loop.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {

// Lowers only the characters of text, so end has to be given in lower case: "A.M3U8" matches
// ".m3u8", but no text matches ".M3U8". An empty end matches every text.
bool ends_with_lower(const std::string &text, const std::string &end) {
    if (text.size() < end.size()) return false;
    for (std::size_t i = 0; i < end.size(); ++i) {
        // The cast matters for names with bytes above 127: std::tolower is undefined for a
        // negative char other than EOF.
        if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) return false;
    }
    return true;
}

// Everything one run needs, filled in by the parser and settle, then read through a const
// reference. An empty path means that output was not asked for by name, and "-" means standard
// output. out_dir has three readings: a directory, the name of a master playlist, or, with tracks
// set, the container file to write.
struct split_options {
    std::string input;
    source_options source;
    sink_options main_sink, embedded_sink;
    std::string main_path, embedded_path, desc_path, out_dir;
    std::string summary_path;           // --summary: the run's counts as JSON, for batch runners
    std::uint64_t max_frames = 0;       // --frames, 0: all
    double duration = 0;                // --duration in seconds, 0: all
    std::optional<rational> frame_rate; // --framerate, for a raw input
    write_mode mode = write_mode::automatic;
    bool quiet = false;
    bool strip_sei = false;                         // --strip-sei: the library's main stream exactly
    bool no_audio = false, video_only = false;      // --no-audio, --video-only
    bool tracks = false;                            // --tracks: -o FILE writes, an input of them is read
    // Set by write_tracks: the descriptions collected for the text track.
    std::shared_ptr<std::vector<text_cue>> cues;
    overwrite_rule overwrite = overwrite_rule::ask; // -y, -n
    std::string main_sdp, embedded_sdp;             // --sdp, --embedded-sdp
    stream_output_flags stream_out;
};

// The size test is "greater than", so the extension alone does not count: ".m3u8" has 5 characters
// and is no playlist, "a.m3u8" has 6 and is one.
bool names_playlist(const std::string &path) {
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".m3u8") == 0;
}

// "out/main.m3u8" gives "main.m3u8"; a name without a slash comes back whole, and one that ends in
// a slash gives an empty string.
std::string file_part(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// -o DIR/index.m3u8: a playlist naming the main and embedded playlists
// beside it, as two variants (main first, the one a player starts with).
// Written at the start, so that a player can join a live run, and again at
// the end with the bandwidth each stream took.
void write_master(const std::string &path, const std::vector<std::pair<std::string, std::uint64_t>> &variants,
                  bool fmp4) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:" + std::string(fmp4 ? "7" : "3") + "\n";
    for (const auto &[playlist, bandwidth] : variants) {
        // The entry is the bare file name, which a player resolves against the master's own
        // location, so the variants have to lie in the master's directory.
        text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) + "\n" + file_part(playlist) + "\n";
    }
    output_stream out(path);
    out.write(text);
    out.commit();
}

// Directories made for -o; a failed run takes them away again, as long as
// nothing else has been put in them.
class made_directories {
public:
    // Notes which levels do not exist yet before creating them, since afterwards they could not be
    // told from older ones. For "a/b/c" where only "a" exists, the list becomes "a/b/c", "a/b".
    // Meant for one call per object: a second call would replace the list of the first.
    void make(const std::string &dir) {
        std::vector<std::filesystem::path> missing;
        // Climbs until it meets a level that exists. A relative path ends at the empty path
        // instead, as the parent of "x" is "".
        for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p); p = p.parent_path()) {
            missing.push_back(p);
            // The parent of a root is the root itself, so without this the climb would not end if
            // the root did not exist.
            if (p == p.parent_path()) break;
        }
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) throw tool_error("cannot create directory '" + dir + "': " + ec.message());
        made_ = std::move(missing);
    }
    // Called once the run has succeeded; with the list empty, the destructor has nothing to
    // remove.
    void keep() { made_.clear(); }
    // Also runs while an exception unwinds the caller, which is why removal uses the error_code
    // form: a failure is ignored instead of thrown out of the destructor.
    ~made_directories() {
        std::error_code ec;
        for (const auto &p : made_) std::filesystem::remove(p, ec); // innermost first; only if empty
    }

private:
    // Innermost first. The order is needed for removal, as a parent can only go once its child has
    // gone.
    std::vector<std::filesystem::path> made_;
};

// Filled by position in run_split, and all four members have the same type, so a change of order
// here has to be made there too; the compiler would not notice a swap.
struct split_counts {
    std::uint64_t frames, with_embedded, with_description, input_bytes;
};

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // An escape takes 6 characters and the closing null, 7 in all.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

// Written after the outputs have their names, so a summary on disk means a
// complete set.
void write_summary(const std::string &path, const split_counts &n, std::initializer_list<const au_sink *> sinks,
                   const output_stream *desc) {
    std::string text = "{\"frames\": " + std::to_string(n.frames) +
                       ", \"frames_with_embedded\": " + std::to_string(n.with_embedded) +
                       ", \"frames_with_description\": " + std::to_string(n.with_description) +
                       ", \"input_bytes\": " + std::to_string(n.input_bytes) + ", \"outputs\": [";
    bool first = true;
    // Appends one object to text. It shares first with the calls before it, so the comma goes
    // between objects and not ahead of the first.
    auto add = [&](const std::string &role, const std::string &name, std::uint64_t bytes) {
        text += std::string(first ? "" : ", ") + "{\"role\": " + json_string(role) +
                ", \"name\": " + json_string(name) + ", \"bytes\": " + std::to_string(bytes) + "}";
        first = false;
    };
    // A sink's role comes from its position in the list, so callers pass main first and embedded
    // second, with a null pointer for an output that was not written. The list may hold no more
    // entries than there are roles.
    const char *roles[] = {"main", "embedded"};
    int i = 0;
    for (const au_sink *s : sinks) {
        if (s) add(roles[i], s->name(), s->bytes_written());
        // Counts null entries too; otherwise an embedded sink on its own would be listed as
        // "main".
        ++i;
    }
    if (desc) add("desc", desc->name(), desc->bytes_written());
    text += "]}\n";
    output_stream out(path, placement::atomic);
    out.write(text);
    out.flush();
    out.commit();
}


} // namespace

namespace {

// Declared ahead because write_tracks and run_split call each other.
int run_split(const split_options &opt);

// split FILE --tracks: a file of two video tracks and a text track of
// descriptions back into the three outputs.
int read_tracks(const split_options &opt) {
    // The input is opened several times by its name: for the layout, for each video track and for
    // the cues. Standard input could not be read again like that.
    if (is_url(opt.input) || opt.input == "-") {
        throw usage_error(opt.input + ": --tracks reads a file with the tracks -o F --tracks writes");
    }
    if (opt.main_path.empty() && opt.embedded_path.empty() && opt.desc_path.empty() && opt.out_dir.empty()) {
        throw usage_error("nothing to write: give -o DIR, or --main, --embedded or --desc");
    }
    const av_module &m = require_module(opt.input + ": tracks");
    const track_layout layout = m.read_layout(opt.input);
    if (layout.video.size() < 2) {
        throw tool_error(opt.input + ": " + (layout.video.empty() ? "no H.264 or H.265 video track" : "one video track") +
                         "; --tracks reads a file of two, main and embedded, as -o FILE --tracks writes it");
    }
    // Index 0 is main, 1 embedded and 2 the descriptions; sinks, forms, NAMES and the track
    // numbers in layout.video use the same order for the first two.
    std::string paths[3] = {opt.main_path, opt.embedded_path, opt.desc_path};
    const sink_options *sinks[2] = {&opt.main_sink, &opt.embedded_sink};
    made_directories dirs;
    output_form forms[2];
    source_options src = opt.source;
    src.stream = layout.video[0];
    // Opened even if no main output is wanted: its codec decides the form of both video outputs,
    // and its parameters the placement of the descriptions. If main is wanted, the loop below
    // reads from this same source.
    const std::unique_ptr<au_source> first = open_source(opt.input, src);
    const codec_id codec = first->params().codec;
    static const char *const NAMES[] = {"main", "embedded"};
    if (!opt.out_dir.empty()) {
        dirs.make(opt.out_dir);
        for (int k = 0; k < 2; ++k) {
            // A path given by its own option wins over the directory's default name. The form has
            // to come before the name here, because it supplies the extension.
            if (paths[k].empty()) {
                forms[k] = choose_form("", *sinks[k], codec);
                paths[k] = opt.out_dir + "/" + NAMES[k] + "." + forms[k].extension;
            }
        }
        if (paths[2].empty()) paths[2] = opt.out_dir + "/desc.jsonl";
    }
    for (int k = 0; k < 2; ++k) {
        // Covers the paths given by option as well, and lets the full name take part in the choice
        // for those made above.
        if (!paths[k].empty()) forms[k] = choose_form(paths[k], *sinks[k], codec);
    }
    check_outputs({opt.input}, {paths[0], paths[1], paths[2]}, opt.overwrite);
    std::uint64_t frames = 0;
    // The tracks are copied one after the other, each with its own source, clock and read loop, so
    // --frames and --duration count anew for each of them.
    for (int k = 0; k < 2; ++k) {
        if (paths[k].empty()) continue;
        src.stream = layout.video[static_cast<std::size_t>(k)];
        std::unique_ptr<au_source> in = k == 0 ? nullptr : open_source(opt.input, src);
        au_source &from = k == 0 ? *first : *in;
        output_clock clock(from.params(), opt.frame_rate, true);
        sink_options so = *sinks[k];
        so.quiet = opt.quiet;
        so.mode = opt.mode;
        const std::unique_ptr<au_sink> out = open_sink(paths[k], forms[k], clock.params(), so);
        // The track is already a separate stream, so it goes in as the main side; the embedded
        // side has no sink and gets empty units.
        paired_outputs one(out.get(), nullptr, codec);
        read_loop units(from, {opt.max_frames, opt.duration, opt.source.strict});
        au_view au;
        au_time time;
        std::uint64_t n = 0;
        while (units.next(au, time)) one.write(au.data, au.size, nullptr, 0, clock.main(time, n++));
        // The writer is drained before the summary is checked, and both come before commit, so an
        // error raised by either leaves this output uncommitted.
        one.drain();
        check_summary(units.summary(), from.name(), opt.quiet, opt.source.strict);
        out->commit();
        report_output(*out, opt.quiet);
        if (k == 0) frames = n;
    }
    if (!paths[2].empty()) {
        if (layout.text < 0) throw tool_error(opt.input + ": no text track of descriptions");
        std::vector<std::pair<std::uint64_t, std::string>> lines;
        m.read_cues(opt.input, layout.text, [&](const std::string &text) {
            // The last argument turns exceptions off: text that is not JSON gives a discarded
            // value, which is not an object, and so takes the fallback below.
            const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
            // A cue without an unsigned "frame" number is given its position among the cues: if
            // the third one read has none, lines.size() is 2 and it counts as frame 2. The text
            // itself is kept as it was read.
            const std::uint64_t frame = j.is_object() && j.contains("frame") && j["frame"].is_number_unsigned()
                                            ? j["frame"].get<std::uint64_t>()
                                            : lines.size();
            lines.emplace_back(frame, text);
        });
        // Back into frame order. The sort is stable so that cues with the same frame number keep
        // the order they were read in.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        output_stream desc(paths[2], output_placement(first->params(), opt.mode));
        for (const auto &[frame, text] : lines) {
            // The limit goes by frame number and not by the count of lines: --frames 10 keeps
            // descriptions of frames 0 to 9, however many of those have one.
            if (opt.max_frames == 0 || frame < opt.max_frames) desc.write(text + "\n");
        }
        desc.flush();
        desc.commit();
        if (!opt.quiet) message("wrote %s (%llu bytes)", desc.name().c_str(), static_cast<unsigned long long>(desc.bytes_written()));
    }
    // Reached only when every wanted output has been committed; an exception before this takes the
    // new directories away again if they are empty.
    dirs.keep();
    return finish_run(frames);
}

// split INPUT -o F.mkv --tracks: the run's main and embedded outputs as
// two container files beside F, then one file of both and the descriptions.
int write_tracks(const split_options &opt) {
    // In this mode -o names the container file, not a directory.
    const std::string file = opt.out_dir;
    if (!opt.main_path.empty() || !opt.embedded_path.empty()) {
        throw usage_error("-o " + file + " --tracks writes both streams into " + file + "; no --main or --embedded beside it");
    }
    // The input is not open yet, so its codec is unknown and H.264 stands in for it. Only the
    // muxer is used from this form, for the test below and for the final write.
    const output_form form = choose_form(file, opt.main_sink, codec_id::h264);
    if (form.muxer != "matroska" && form.muxer != "mp4" && form.muxer != "mov") {
        throw usage_error("-o " + file + " --tracks: two video tracks and a text track go into Matroska (.mkv) or "
                          "MP4 (.mp4, .mov)");
    }
    // Settles the overwrite question for the names the user gave, before the scratch directory is
    // made and the input is read.
    check_outputs({opt.input}, {file, opt.desc_path}, opt.overwrite);
    // The scratch directory goes into the target's own directory: "out/film.mkv" gives the prefix
    // "out/.sorvel-tracks-", and a bare "film.mkv" gives "./.sorvel-tracks-".
    const std::string beside = std::filesystem::path(file).parent_path().string();
    scratch_dir scratch((beside.empty() ? std::string(".") : beside) + "/.sorvel-tracks-");
    split_options parts = opt;
    // Both this and the tracks flag have to be reset: with the flag left set, run_split would come
    // straight back here, and with the container's name left in out_dir it would refuse it as a
    // directory.
    parts.out_dir.clear();
    parts.tracks = false;
    parts.main_path = scratch.path() + "/main.nut";
    parts.embedded_path = scratch.path() + "/embedded.nut";
    parts.quiet = true;
    // A --desc file is still written by the inner run. Its name was checked above, so the user is
    // not asked twice.
    parts.overwrite = overwrite_rule::always;
    // A shared pointer, so that run_split can add cues although it gets its options as const. Its
    // being set is also what tells run_split to collect them.
    parts.cues = std::make_shared<std::vector<text_cue>>();
    // The result is held until the container has been written and then returned, so the exit code
    // is that of the run which read the input.
    const int rc = run_split(parts);
    const av_module &m = require_module(file + ": tracks");
    // An embedded file that does not exist is accepted and leads to one video track; without a
    // main file there is nothing to build on, and the run fails.
    const bool has_emb = std::filesystem::exists(parts.embedded_path);
    if (!std::filesystem::exists(parts.main_path)) throw tool_error(file + ": no frames, not written");
    m.write_tracks(parts.main_path, has_emb ? parts.embedded_path : "", *parts.cues,
                   tool_output(std::make_unique<output_stream>(file, placement::atomic)), form.muxer);
    if (!opt.quiet) {
        message("wrote %s (main%s%s)", file.c_str(), has_emb ? ", embedded" : "",
                parts.cues->empty() ? "" : (", " + std::to_string(parts.cues->size()) + " descriptions").c_str());
        if (!has_emb) message("sorvel: %s: no embedded stream: one video track", file.c_str());
    }
    return rc;
}

// Works in a fixed order: refuse contradictory options, open the input, settle each output's name
// and form, check all names together, open the outputs, loop over the access units, then finish,
// commit and report. Errors in the options thus show before any output has been touched.
int run_split(const split_options &opt) {
    // The name given to -o decides the direction: a container's name there means write one, and
    // anything else means the input is such a file, to be read back.
    if (opt.tracks) {
        if (!opt.out_dir.empty() && names_container(opt.out_dir)) return write_tracks(opt);
        return read_tracks(opt);
    }
    // Before the input is opened: these hold whatever it holds.
    if (opt.main_path.empty() && opt.embedded_path.empty() && opt.desc_path.empty() && opt.out_dir.empty()) {
        throw usage_error("nothing to write: give -o DIR, or --main, --embedded or --desc");
    }
    // Each comparison counts as 0 or 1, so --main - with --desc - adds up to 2 and is refused.
    if ((opt.main_path == "-") + (opt.embedded_path == "-") + (opt.desc_path == "-") > 1) {
        throw usage_error("only one output can go to standard output");
    }
    // A directory named like a file is a mistake: the user meant one file.
    // A playlist's name is a form of its own.
    if (!opt.out_dir.empty() && names_container(opt.out_dir) && !ends_with_lower(opt.out_dir, ".m3u8")) {
        throw usage_error("-o " + opt.out_dir + ": -o takes a directory, not a container's name (--main " +
                          opt.out_dir + " writes the main stream there, --tracks both streams)");
    }
    // A container main output keeps the input's other tracks.
    source_options source = opt.source;
    const std::string &main_format = opt.main_sink.format;
    // An explicit --main-format decides by itself, and anything but "raw" keeps the other tracks.
    // Without one, the name given to --main decides; under -o DIR alone that name is still empty,
    // so no other tracks are asked for.
    source.other_tracks = !opt.video_only && (main_format.empty() ? !opt.main_path.empty() && names_container(opt.main_path)
                                                                  : main_format != "raw");
    source.no_audio = opt.no_audio;
    const std::unique_ptr<au_source> in = open_source(opt.input, source);
    const codec_id codec = in->params().codec;
    output_clock clock(in->params(), opt.frame_rate, opt.quiet);
    sink_options main_sink = opt.main_sink, emb_sink = opt.embedded_sink;
    main_sink.mode = emb_sink.mode = opt.mode;
    main_sink.quiet = emb_sink.quiet = opt.quiet;
    main_sink.sdp = opt.main_sdp;
    emb_sink.sdp = opt.embedded_sdp;
    opt.stream_out.apply(main_sink);
    opt.stream_out.apply(emb_sink);
    std::string main_path = opt.main_path, embedded_path = opt.embedded_path, desc_path = opt.desc_path;
    // Stays empty unless -o names a playlist; the code below tests that to tell the two uses of -o
    // apart.
    const std::string master = names_playlist(opt.out_dir) ? opt.out_dir : std::string();
    made_directories dirs; // before the outputs, so it outlives their temporary files
    // Each output's form, chosen once: -o DIR names the file by it.
    output_form main_form, emb_form;
    if (!opt.out_dir.empty()) {
        std::string dir = opt.out_dir;
        // "live/index.m3u8" gives "live" and "index.m3u8" gives ".". "/index.m3u8" gives an empty
        // string, which is turned into "/" below.
        if (!master.empty()) dir = master.find('/') == std::string::npos ? "." : master.substr(0, master.rfind('/'));
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (dir.empty()) dir = "/";
        dirs.make(dir);
        // A master playlist fixes the name main.m3u8, and the form follows from it. In a plain
        // directory it is the other way round: the form comes first, as the file's extension is
        // taken from it.
        if (main_path.empty() && !master.empty()) {
            main_path = dir + "/main.m3u8";
            main_form = choose_form(main_path, main_sink, codec);
        } else if (main_path.empty()) {
            main_form = choose_form("", main_sink, codec);
            main_path = dir + "/main." + main_form.extension;
        } else {
            main_form = choose_form(main_path, main_sink, codec);
        }
        // The same three cases as for main, decided separately, so --embedded can name its own
        // file while main takes the default.
        if (embedded_path.empty() && !master.empty()) {
            embedded_path = dir + "/embedded.m3u8";
            emb_form = choose_form(embedded_path, emb_sink, codec);
        } else if (embedded_path.empty()) {
            emb_form = choose_form("", emb_sink, codec);
            embedded_path = dir + "/embedded." + emb_form.extension;
        } else {
            emb_form = choose_form(embedded_path, emb_sink, codec);
        }
        if (desc_path.empty()) desc_path = dir + "/desc.jsonl";
    }
    if (!desc_path.empty() && names_container(desc_path)) {
        throw usage_error(desc_path + ": descriptions are JSON Lines, not under a container's name; name it .jsonl");
    }
    // A name that cannot hold the stream says so before any question about it.
    if (opt.out_dir.empty() && !main_path.empty()) main_form = choose_form(main_path, main_sink, codec);
    // With -o, the block above has already chosen both forms.
    if (opt.out_dir.empty() && !embedded_path.empty()) emb_form = choose_form(embedded_path, emb_sink, codec);
    check_sdp(opt.main_sdp, main_form, main_path, "--sdp");
    check_sdp(opt.embedded_sdp, emb_form, embedded_path, "--embedded-sdp");
    if (!master.empty() && (main_form.muxer != "hls" || emb_form.muxer != "hls")) {
        throw usage_error("-o " + master +
                          ": a master playlist names HLS playlists; --main and --embedded must be "
                          ".m3u8 too");
    }
    refuse_segments_over_inputs(main_path, main_form, {opt.input});
    refuse_segments_over_inputs(embedded_path, emb_form, {opt.input});
    // All the names go into one call, default ones included, and before the first output is
    // opened.
    check_outputs({opt.input},
                  {main_path, embedded_path, desc_path, opt.main_sdp, opt.embedded_sdp, master, opt.summary_path},
                  opt.overwrite);
    // Outputs open before the first frame, so that a bad path fails at once.
    std::unique_ptr<au_sink> main_out, emb_out;
    std::unique_ptr<output_stream> desc_out;
    if (!main_path.empty()) main_out = open_sink(main_path, main_form, clock.params(), main_sink);
    if (!embedded_path.empty()) emb_out = open_sink(embedded_path, emb_form, clock.params(), emb_sink);
    // Other tracks are handed over only if the main output is a timed one, and before its first
    // unit is written.
    if (main_out && main_out->timed()) main_out->add_tracks(in->other_tracks());
    const placement where = output_placement(in->params(), opt.mode);
    if (!desc_path.empty()) desc_out = std::make_unique<output_stream>(desc_path, where);
    // Lines are flushed one by one if the input is live or the file is written in place; otherwise
    // they may wait in the buffer until the end.
    const bool each_line = in->params().live || where == placement::in_place; // a reader follows it
    const bool fmp4 = opt.stream_out.hls_segment == "fmp4";
    // No bytes have been counted yet, so both variants start with a bandwidth of 0; the second
    // write puts in the measured values.
    if (!master.empty()) write_master(master, {{main_path, 0}, {embedded_path, 0}}, fmp4);
    pacer pace(opt.stream_out.paced(in->params().live, main_form.network || emb_form.network),
               clock.params().time_base);

    paired_outputs streams(main_out.get(), emb_out.get(), codec);
    library lib;
    main_stream keep(opt.strip_sei);
    progress bar(opt.quiet, in->size());
    read_loop units(*in, {opt.max_frames, opt.duration, opt.source.strict, false, 0,
                            opt.frame_rate.value_or(DEFAULT_FRAME_RATE)});
    au_view au;
    au_time time;
    std::uint64_t frame = 0, in_bytes = 0, descs = 0, with_embedded = 0, main_units = 0;
    desc_record rec;
    std::string line; // kept: one line's storage for every frame
    while (units.next(au, time)) {
        in_bytes += au.size;
        const sorvel_out &out = lib.process(au, codec, frame);
        // The embedded length is 0 for a unit that carries none, so this counts units with a
        // carriage, not all units.
        if (out.frame_len[SORVEL_SLOT_EMBEDDED] > 0) ++with_embedded;
        const main_view main = keep.take(codec, au.data, au.size, out);
        const au_time out_time = clock.main(time, frame);
        // The wait comes before the write, so a paced output gets the unit at its time and not
        // ahead of it.
        pace.wait(out_time);
        if (main.warn_mixed && !opt.quiet) {
            message("sorvel: warning: access unit %llu: %s", static_cast<unsigned long long>(frame),
                    MIXED_UNIT_WARNING);
        }
        streams.write(main.data, main.size, out.frame_buf_mix[SORVEL_SLOT_EMBEDDED],
                      static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]), out_time);
        // Counted apart from frame, because a unit may have nothing left for the main stream and
        // then adds no unit to it.
        if (main.size > 0) ++main_units;
        if (desc_from_out(out, rec.desc)) {
            ++descs;
            if (opt.cues) { // the text track's cue, on the frame's main unit
                rec.frame = frame;
                rec.pts = seconds(time.pts, in->params().time_base);
                rec.dts = seconds(time.dts, in->params().time_base);
                // The cue points at the latest main unit, counted from 0. After two units with
                // main data main_units is 2, so the index is 1; a third unit with no main data but
                // a description also gets 1. The test for 0 keeps the unsigned subtraction from
                // wrapping when no main unit has been written.
                opt.cues->push_back({main_units == 0 ? 0 : main_units - 1, format_desc_line(rec)});
            }
            if (desc_out) {
                // The record carries the input's own timestamps, not out_time, which the output
                // clock has derived. The record is reused for each frame, so all three fields are
                // set anew.
                rec.frame = frame;
                rec.pts = seconds(time.pts, in->params().time_base);
                rec.dts = seconds(time.dts, in->params().time_base);
                line.clear();
                append_desc_line(line, rec);
                line += '\n';
                desc_out->write(line);
                if (each_line) desc_out->flush();
            }
        }
        // Raised only at the end of the pass, so frame numbers in warnings and descriptions start
        // at 0, and after the loop frame is the number of units read.
        ++frame;
        bar.media(time, in->params().time_base);
        bar.update(in_bytes, frame, in->read_fraction());
    }
    std::fflush(stdout);
    streams.drain(); // ahead of the input's verdict: an output in place keeps every unit written
    check_summary(units.summary(), in->name(), opt.quiet, opt.source.strict);

    // All outputs are written out, container trailers too, before any
    // replaces its old file, so a full disk leaves every one of them as it was.
    for (auto *o : {main_out.get(), emb_out.get()}) {
        if (o) {
            bar.status("finishing " + o->name());
            o->finish();
        }
    }
    if (desc_out) {
        bar.status("finishing " + desc_out->name());
        desc_out->flush();
    }
    for (auto *o : {main_out.get(), emb_out.get()}) {
        if (o) {
            bar.status("finishing " + o->name());
            o->commit();
        }
    }
    if (desc_out) desc_out->commit();
    if (!master.empty()) {
        // Bits a second over the run's frames, at the outputs' frame rate.
        const rational rate = clock.params().frame_rate;
        // 250 frames at 25/1 make 10 seconds. Frames are multiplied by den and divided by num in
        // floating point, so rates such as 30000/1001 keep their fraction. An unknown rate gives
        // 0, which the bandwidth function tests before it divides.
        const double secs = rate.num > 0 && rate.den > 0 ? static_cast<double>(frame) * rate.den / rate.num : 0;
        const auto bandwidth = [&](const au_sink &o) {
            // 1250000 bytes over 10 seconds give 1000000 bits a second. A run without frames has 0
            // seconds and reports 0.
            return secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(o.bytes_written()) * 8 / secs) : 0;
        };
        // Both sinks can be dereferenced here: with a master playlist, the main and embedded paths
        // have always been filled in, so both were opened.
        std::vector<std::pair<std::string, std::uint64_t>> variants{{main_path, bandwidth(*main_out)}};
        // An input without embedded units drops that variant, so the final master names only
        // playlists that have something in them.
        if (emb_out->written()) variants.emplace_back(embedded_path, bandwidth(*emb_out));
        write_master(master, variants, fmp4);
    }
    bar.done();
    if (!master.empty() && !opt.quiet) message("wrote %s (the master playlist)", master.c_str());
    // From here on the directories stay, even if one of the reports or the summary below fails.
    dirs.keep();
    if (!opt.quiet) {
        message("%llu frames, %llu with a description", static_cast<unsigned long long>(frame),
                static_cast<unsigned long long>(descs));
    }
    for (auto *o : {main_out.get(), emb_out.get()}) {
        if (o) report_output(*o, opt.quiet);
    }
    if (!opt.quiet) {
        if (desc_out) {
            message("wrote %s (%llu bytes)", desc_out->name().c_str(),
                    static_cast<unsigned long long>(desc_out->bytes_written()));
        }
        // Most likely a main stream given for a muxed one.
        if (frame > 0 && with_embedded == 0 && descs == 0) {
            message("sorvel: no embedded units and no descriptions found: is this a dual stream?");
        }
    }
    if (!opt.summary_path.empty()) {
        // The order of counts and sinks has to match split_counts and the roles in write_summary;
        // an output that was not opened is passed as null.
        write_summary(opt.summary_path, {frame, with_embedded, descs, in_bytes}, {main_out.get(), emb_out.get()},
                      desc_out.get());
    }
    return finish_run(frame);
}

// Printed below the option list. The texts of --duration and --strip-sei say "see below" and mean
// these paragraphs, so their explanations have to stay here.
const char *const SPLIT_HELP = R"(Cuts an Annex B stream (a file, or - for standard input) into access units,
or reads them from a container or a URL, and writes the main stream less the
carriage (the SEI units whose first message has payload type 250 to 255; the
main stream's own SEI units stay in place), the embedded stream carried in
them, and the descriptions as JSON Lines (one
object per frame that has one: frame, pts and dts in seconds when the input
has timestamps, channel_num, desc_ext, desc_param, rows).
--frames N stops after N access units; --duration SECONDS after that much of
the input's media time: by its timestamps, for a raw Annex B file (which has
none) by its frames at --framerate (else 25), and only for a live input
without timestamps by the clock from the first access unit on. SIGINT (Ctrl-C), SIGTERM and a closed output
pipe stop the run too: what was read is written, the outputs are finished
complete, a note says why it stopped, and the exit code is 130, 143 or 141
(128 + the signal's number; a second signal ends the tool at once, its
temporary files removed).
--strip-sei writes the library's main stream instead: in an access unit that
an SEI unit leads, every SEI unit ahead of the first other unit goes. An SEI
unit with a message of type 250 to 255 behind one of another type is not read
as carriage: it stays in the main stream, with one warning a run.)";

const char *const STRIP_SEI_HELP =
    "the library's main stream: without any SEI unit that leads an access unit (see below)";

// Holds the values the parser writes into and turns them into the form run_split takes. Its fields
// are public because add_split binds the options straight to them.
class split_command final : public command {
public:
    split_options so;
    std::vector<std::string> input_options;
    std::string rate;
    write_flags write;
    overwrite_flags overwrite;
    bool verbose_ = false;

    // Does the work that needs the whole command line: it refuses --quiet with --verbose, and
    // turns the plain strings and flag groups into values in so. Without it, run would see the
    // defaults for the write mode, the overwrite rule and the frame rate.
    void settle() override {
        if (so.quiet && verbose_) throw CLI::ExcludesError("--verbose", "--quiet");
        so.source.input_options = key_values(input_options);
        so.source.quiet = so.quiet;
        // Without --framerate the option stays unset instead of getting a default here; run_split
        // puts in DEFAULT_FRAME_RATE only for the read loop.
        if (!rate.empty()) so.frame_rate = parse_frame_rate(rate);
        so.mode = write.mode();
        so.overwrite = overwrite.rule();
    }
    int run() override { return run_split(so); }
    bool quiet() const override { return so.quiet; }
    bool verbose() const override { return verbose_; }
    bool no_fsync() const override { return write.no_fsync; }
};

} // namespace

// Registers the subcommand and returns the object behind it. The options keep references to that
// object's fields, so the caller has to hold on to it until the command line has been parsed.
std::unique_ptr<command> add_split(CLI::App &app, const shared_checks &c) {
    // On the heap, so that the fields keep their addresses when the pointer is returned.
    auto cmd = std::make_unique<split_command>();
    split_options &so = cmd->so;
    auto *split = app.add_subcommand("split", "Splits a stream into main stream, embedded stream and descriptions");
    cmd->app = split;
    split->footer(SPLIT_HELP);
    split->add_option("INPUT", so.input, INPUT_HELP)->required();
    add_input_options(split, c, so.source, cmd->input_options, cmd->max_stall);
    split->add_option("--main", so.main_path, "main stream output (- for standard output)");
    split->add_option("--embedded", so.embedded_path, "embedded stream output (- for standard output)");
    split->add_option("--desc", so.desc_path, "descriptions output, JSON Lines (- for standard output)");
    split->add_option("-o,--output-dir", so.out_dir,
                      "write main.<ext>, embedded.<ext> and desc.jsonl into DIR; DIR/NAME.m3u8: main.m3u8 and "
                      "embedded.m3u8 (HLS) and a master playlist NAME.m3u8 naming both");
    split->add_option("--sdp", so.main_sdp, "an rtp:// main output's session description, for its receivers")
        ->type_name("FILE");
    split->add_option("--embedded-sdp", so.embedded_sdp, "an rtp:// embedded output's session description")
        ->type_name("FILE");
    split->add_option("--frames", so.max_frames, "stop after N access units")->type_name("N")->check(c.frame_count);
    split->add_option("--duration", so.duration, "stop after SECONDS of input (see below)")
        ->type_name("SECONDS")
        ->check(c.duration);
    split->add_option("--main-format", so.main_sink.format, std::string("main stream: ") + FORMAT_HELP)
        ->type_name("FORMAT")
        ->check(c.formats);
    split->add_option("--embedded-format", so.embedded_sink.format, std::string("embedded stream: ") + FORMAT_HELP)
        ->type_name("FORMAT")
        ->check(c.formats);
    so.main_sink.option = "--main-format";
    so.embedded_sink.option = "--embedded-format";
    // Bound to a string in the command and not to so.frame_rate; settle parses it later.
    split->add_option("--framerate", cmd->rate, RATE_HELP)->type_name("RATE")->check(c.rates);
    cmd->write.add(split);
    so.stream_out.add(split, c);
    split
        ->add_option("--summary", so.summary_path,
                     "at the end, write the counts and outputs as one JSON object into FILE (for batch runners)")
        ->type_name("FILE");
    split->add_flag("-q,--quiet", so.quiet, "no progress bar, no summary, no warnings, no library messages");
    split->add_flag("--strict", so.source.strict, STRICT_HELP);
    split->add_flag("--strip-sei", so.strip_sei, STRIP_SEI_HELP);
    split->add_flag("--no-audio", so.no_audio, "a container main output keeps the input's tracks but its audio");
    split->add_flag("--video-only", so.video_only, "a container main output keeps none of the input's other tracks");
    split->add_flag("--tracks", so.tracks,
                    "-o FILE.mkv|.mp4: main and embedded as two video tracks and the descriptions as a text track "
                    "of one file; an input of such a file: read back into the three outputs");
    split->add_flag("-v,--verbose", cmd->verbose_, VERBOSE_HELP);
    cmd->overwrite.add(split);
    return cmd;
}

} // namespace sorvel::tool
