/*
 * Takes one access unit of a main stream, its counterpart from an embedded stream and an optional
 * description through a muxer, frame by frame, into a single output. add_mux() binds the command
 * line to a mux_command, settle() turns the parsed words into mux_options, and run() works from
 * those alone. mux_streams() opens the main input first, since its codec governs the embedded one,
 * then checks the outputs, runs the loop and commits last, so an error on the way leaves commit()
 * uncalled. The main stream gives the timing and the frame index. Counts from the loop come back
 * as mux_counts for report_mux().
 */
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "desc_file.h"
#include "input/source.h"
#include "io/input_file.h"
#include "muxer.h"
#include "output/sink.h"
#include "output/timing.h"
#include "run/pacer.h"
#include "run/progress.h"
#include "run/read_loop.h"
#include "run/run_control.h"
#include "sei_builder.h"

namespace sorvel::tool {

namespace {

// CLI11 writes most of these straight from the command line. input_options, frame_rate, aud,
// overwrite and the mode in output_sink are filled by mux_command::settle() after the parse, so
// they hold their defaults until then.
struct mux_options {
    std::string main_path, embedded_path, desc_path, codec, output;
    std::vector<std::pair<std::string, std::string>> input_options; // --input-option, for both inputs
    double input_timeout = 10;                                      // --input-timeout, for both inputs
    sink_options output_sink;
    std::optional<rational> frame_rate;
    aud_mode aud = aud_mode::automatic;
    // At most one of pad and cut is set, as the options exclude each other. With neither, streams
    // of different lengths are an error.
    bool pad = false;
    bool cut = false;
    std::uint64_t max_frames = 0; // --frames, 0: all
    bool quiet = false;
    bool strict = false;
    bool force_codec = false;
    overwrite_rule overwrite = overwrite_rule::ask; // -y, -n
    stream_output_flags stream_out;
};

// Description lines in frame order, from a file or standard input.
class desc_reader {
public:
    // file_ pulls its bytes through a lambda that holds `this`, so a reader must stay at the
    // address where it was built. mux_streams() keeps it behind a unique_ptr for the whole run.
    explicit desc_reader(const std::string &path)
        : in_(path), file_(in_.name(), [this](std::uint8_t *data, std::size_t size) { return in_.read(data, size); }) {}

    // The next description, or nothing at the end of the file.
    std::optional<desc_record> next() {
        desc_record rec;
        std::string why;
        if (file_.next(rec, why)) return rec;
        // A false return has two meanings, told apart by `why`: with text it is a failure and is
        // thrown, without it the descriptions have simply ended.
        if (!why.empty()) throw tool_error(why);
        return std::nullopt;
    }

    std::string where() const { return file_.where(); }

private:
    // Must be declared ahead of file_: members are initialised in this order, and file_ is built
    // from in_.name().
    input_stream in_;
    desc_file file_;
};

// What the library will print when split reads the output, said once, at
// the first access unit that causes it and before it is written.
class library_warnings {
public:
    void check(std::uint64_t frame, const builder::description *desc, std::size_t au_size) {
        if (!channels_ && desc != nullptr && desc->channel_num > 1) {
            channels_ = true;
            message("sorvel: warning: the description of frame %llu has channel_num %u: split will get the "
                    "library's \"Warning channel_num more than 1 !!!\" for each such frame",
                    static_cast<unsigned long long>(frame), static_cast<unsigned>(desc->channel_num));
        }
        // au_size is the size of the muxed access unit, not of the main one. An access unit of
        // exactly MAXMIXSIZE bytes draws no warning.
        if (!size_ && au_size > MAXMIXSIZE) {
            size_ = true;
            message("sorvel: warning: access unit %llu is %llu bytes, more than the library's MAXMIXSIZE (%d): "
                    "split will get its \"WARNNING:MAXMIXSIZE is not enough, realloc buffers!!!\" for each such "
                    "access unit",
                    static_cast<unsigned long long>(frame), static_cast<unsigned long long>(au_size), MAXMIXSIZE);
        }
    }

private:
    // Each flag is set by the first message of its kind and never cleared, which keeps a long
    // stream from repeating it.
    bool channels_ = false, size_ = false;
};

// What a mux run did, for its summary.
struct mux_counts {
    // Summed from the muxer's result for each access unit, apart from frames, which is taken from
    // the loop's index at the end.
    std::uint64_t frames = 0, carried_units = 0, carried_descs = 0, delimiters = 0, kept_delimiters = 0;
    std::uint64_t carried_before = 0; // main access units with carriage of their own
    std::uint64_t odd_escapes = 0;    // embedded units that would come back changed
    std::string output;
    std::uint64_t output_bytes = 0;
    bool written = true; // a container without a frame is not
};

// Walks both streams, writes and commits the output.
mux_counts mux_streams(const mux_options &opt) {
    // Each comparison counts as 0 or 1: a main stream and descriptions both from \"-\" add up to 2
    // and are refused. This comes before any input is opened, as two readers would share out the
    // same bytes between them.
    if ((opt.main_path == "-") + (opt.embedded_path == "-") + (opt.desc_path == "-") > 1) {
        throw usage_error("only one input can come from standard input");
    }
    // The codec of the main stream (--codec, its name, its data or its
    // container) is the embedded stream's too.
    source_options inputs{opt.codec, -1, opt.input_options, opt.force_codec, opt.quiet, opt.strict};
    inputs.input_timeout = opt.input_timeout;
    const std::unique_ptr<au_source> main_in = open_source(opt.main_path, inputs);
    const codec_id codec = main_in->params().codec;
    // `inputs` serves twice: the first open takes the codec as the user gave it, possibly empty,
    // the second the one the main stream settled on.
    inputs.codec = codec_name(codec);
    const std::unique_ptr<au_source> emb_in = open_source(opt.embedded_path, inputs);
    std::unique_ptr<desc_reader> descs;
    if (!opt.desc_path.empty()) descs = std::make_unique<desc_reader>(opt.desc_path);
    // The output follows the main stream's timing; live when any input is.
    stream_params params = main_in->params();
    // Descriptions from standard input make the run live even when both streams are files, as they
    // may arrive at any speed. This also turns off the default pacing below.
    params.live = params.live || emb_in->params().live || opt.desc_path == "-";
    output_clock clock(params, opt.frame_rate, opt.quiet);
    // A name that cannot hold it, before any question.
    const output_form out_form = choose_form(opt.output, opt.output_sink, codec);
    // These checks throw before open_sink() is reached, so a refused combination of names and
    // options costs no output file.
    check_sdp(opt.output_sink.sdp, out_form, opt.output, "--sdp");
    refuse_segments_over_inputs(opt.output, out_form, {opt.main_path, opt.embedded_path, opt.desc_path});
    check_outputs({opt.main_path, opt.embedded_path, opt.desc_path}, {opt.output, opt.output_sink.sdp}, opt.overwrite);
    // A copy, because opt is const and the sink also needs the quiet flag and the HLS settings.
    sink_options out_sink = opt.output_sink;
    out_sink.quiet = opt.quiet;
    opt.stream_out.apply(out_sink);
    // For example, files sent to a network output without a pacing flag give paced(false, true),
    // which is true. With the descriptions on standard input it is paced(true, true), which is
    // false unless --realtime was given.
    pacer pace(opt.stream_out.paced(params.live, out_form.network), clock.params().time_base);
    const std::unique_ptr<au_sink> out = open_sink(opt.output, out_form, clock.params(), out_sink);
    // The second output of the pair stays null: mux has only one, and each write below passes
    // nothing for the other.
    paired_outputs muxed(out.get(), nullptr, codec);

    progress bar(opt.quiet, main_in->size() + emb_in->size());
    // One description is always held ahead, waiting for its frame. With descriptions for frames 0
    // and 3, the one for 3 is read during frame 0, and frames 1 and 2 go out without any.
    std::optional<desc_record> desc = descs ? descs->next() : std::nullopt;

    mux_counts n;
    library_warnings split_warnings;
    std::uint64_t frame = 0;
    au_view mau, eau;
    au_time mtime, etime;
    muxer writer(codec, opt.aud);
    // The muxer reports a failed construction through status(), so it is asked once before the
    // first process().
    if (writer.status() != SORVEL_MUX_OK) throw tool_error(std::string("mux: ") + mux_status_text(writer.status()));
    std::uint64_t done_bytes = 0;
    bool emb_done = false;
    bool limited = false; // --frames, a signal or a closed output ended the run
    // The main stream's loop has the limits; the embedded one follows it.
    read_loop main_units(*main_in, {opt.max_frames, 0, opt.strict});
    read_loop emb_units(*emb_in, {0, 0, opt.strict, true});
    // The inputs' verdicts; ahead of a count that does not match too, which
    // an access unit dropped from a stream cut short may explain.
    const auto check_inputs = [&] {
        for (const auto *in : {main_in.get(), emb_in.get()}) {
            read_summary summary = in->summary();
            summary.stopped = summary.stopped || limited; // a stop too: the main stream's loop ended it
            check_summary(summary, in->name(), opt.quiet, opt.strict);
        }
    };
    // `frame` moves on only after a complete pass, so at each break it equals the number of access
    // units written. The error texts and the summary rely on that.
    for (;; ++frame) {
        // A main stream from a file stops at a stop; a live one ends by itself.
        const bool have_main = main_units.next(mau, mtime);
        // Asked before the embedded stream is read: a run ended by --frames must not go on to
        // compare the lengths of the two streams.
        if (main_units.cut_short()) {
            limited = true;
            break;
        }
        // Once the embedded stream has ended it is not asked again, though with --pad the loop
        // goes on. eau then holds nothing of this frame, so each use of it below depends on
        // have_emb.
        const bool have_emb = !emb_done && emb_units.next(eau, etime);
        emb_done = !have_emb;
        // Stopped, each input gives what it had read: the shorter ends the run.
        if (stop_requested() && (!have_main || (!have_emb && !opt.pad))) {
            // Besides marking the summaries as stopped, this spares the run the complaint after
            // the loop about a description whose frame was not reached.
            limited = true;
            break;
        }
        if (!have_main) {
            // --pad does not help here: it stands in for missing embedded units, and no main
            // access unit is left to carry the surplus ones.
            if (have_emb && !opt.cut) {
                // `frame` units were paired, one is in hand and the rest are counted. With 100
                // main and 103 embedded access units, frame is 100 and the total is 100 + 1 + 2 =
                // 103.
                const std::uint64_t total = frame + 1 + emb_units.count_rest();
                if (!opt.strict) check_inputs();
                throw tool_error("the embedded stream has " + std::to_string(total) +
                                 " access units, the main stream " + std::to_string(frame) +
                                 " (--cut stops at the shorter one)");
            }
            // Either both streams ended together, or --cut gives up the embedded unit already
            // read.
            break;
        }
        if (!have_emb && !opt.pad) {
            // The main access unit in hand is dropped, so the output ends with the last complete
            // pair.
            if (opt.cut) break;
            const std::uint64_t total = frame + 1 + main_units.count_rest();
            if (!opt.strict) check_inputs();
            throw tool_error("the main stream has " + std::to_string(total) + " access units, the embedded stream " +
                             std::to_string(frame) + " (--pad or --cut)");
        }

        const builder::description *frame_desc = nullptr;
        if (desc && desc->frame == frame) frame_desc = &desc->desc;
        sorvel_mux_result note{};
        // Past the embedded stream's end, with --pad, the muxer gets a null pointer and size 0 for
        // it, but a description of this frame is still passed.
        const std::int32_t status = writer.process(mau.data, mau.size, have_emb ? eau.data : nullptr,
                                                   have_emb ? eau.size : 0, frame_desc, note);
        if (status != SORVEL_MUX_OK) {
            throw tool_error("access unit " + std::to_string(frame) + ": " + mux_status_text(status));
        }
        if (frame_desc != nullptr) desc = descs->next();
        n.carried_descs += note.description ? 1 : 0;
        n.carried_units += note.units;
        n.odd_escapes += note.odd_escapes;
        n.delimiters += note.delimiter_inserted ? 1 : 0;
        n.kept_delimiters += note.delimiter_kept ? 1 : 0;
        n.carried_before += note.carried_before ? 1 : 0;
        if (!opt.quiet) split_warnings.check(frame, frame_desc, note.size);
        // Only the main stream's time counts; etime is read and left unused. The result is in the
        // time base of clock.params(), the one the pacer and the sink were given.
        const au_time out_time = clock.main(mtime, frame);
        pace.wait(out_time);
        muxed.write(note.data, note.size, nullptr, 0, out_time);
        // Input bytes, not the bytes written, because the bar's total is the sum of the two input
        // sizes.
        done_bytes += mau.size + (have_emb ? eau.size : 0);
        bar.media(mtime, main_in->params().time_base);
        bar.update(done_bytes, frame + 1, main_in->read_fraction());
    }
    muxed.drain(); // ahead of the inputs' verdicts: an output in place keeps every unit written
    check_inputs();
    // A description still held here never met its frame. With 100 frames and a description for
    // frame 120, the error names 99 as the last one. After --cut or an early end this is expected
    // and passes. The test stands before commit(), so such a run does not complete its output.
    if (desc && !opt.cut && !limited) {
        throw tool_error(descs->where() + "frame " + std::to_string(desc->frame) + " is past the last frame (" +
                         std::to_string(frame == 0 ? 0 : frame - 1) + ")");
    }
    bar.status("finishing " + out->name());
    out->commit();
    bar.done();
    n.frames = frame;
    n.output = out->name();
    n.output_bytes = out->bytes_written();
    n.written = out->written();
    if (!n.written) report_output(*out, true); // the note, with -q too
    return n;
}

// The summary and the warnings, on standard error.
void report_mux(const mux_counts &n) {
    message("%llu frames, %llu embedded units, %llu descriptions, %llu delimiters inserted, %llu kept",
            static_cast<unsigned long long>(n.frames), static_cast<unsigned long long>(n.carried_units),
            static_cast<unsigned long long>(n.carried_descs), static_cast<unsigned long long>(n.delimiters),
            static_cast<unsigned long long>(n.kept_delimiters));
    if (n.carried_before > 0) {
        message("sorvel: warning: %llu main access units already carry SEI units of payload type 250 to 255, "
                "which split will read as part of the embedded stream",
                static_cast<unsigned long long>(n.carried_before));
    }
    if (n.odd_escapes > 0) {
        message("sorvel: warning: %llu embedded units carry emulation prevention bytes an encoder would not "
                "write; split gives them back with standard ones",
                static_cast<unsigned long long>(n.odd_escapes));
    }
    // When nothing was written, mux_streams() has already said so through report_output().
    if (n.written) message("wrote %s (%llu bytes)", n.output.c_str(), static_cast<unsigned long long>(n.output_bytes));
}

} // namespace

namespace {

int run_mux(const mux_options &opt) {
    const mux_counts counts = mux_streams(opt);
    if (!opt.quiet) report_mux(counts);
    // Reached only after a successful commit. The value returned here becomes the exit code of the
    // process.
    return finish_run(counts.frames);
}

const char *const MUX_HELP = R"(Puts access unit i of the embedded stream, and the description of frame i, into
one SEI unit of access unit i of the main stream: first of all, or, when the
access unit begins with a delimiter, behind the delimiter, the parameter sets
and the access unit's own SEI units, right ahead of its first slice. Units
keep their start
codes where payload type 255 can say them (else type 251: 00 00 00 01). So
units behind 00 00 01 whose first bit after the NAL header is set (a first
slice, a picture parameter set, ...) or that have nothing after the header,
and units behind more than four bytes, come back behind 00 00 00 01. Zero
bytes at the end of the embedded stream are not carried.
Delimiters (--aud): auto inserts none; always makes every access unit begin
with one (the layout GStreamer's parsers keep whole, frame 0 included); never
(--no-aud) is the same as auto. A delimiter the main stream has stays where
it is, first. The two streams must have the same
number of access units, unless --pad or --cut.)";

// The names must match the IsMember list of --aud in add_mux(). settle() looks them up with at(),
// which throws for a name accepted there and absent here.
const std::map<std::string, aud_mode> AUD_MODES{
    {"auto", aud_mode::automatic}, {"always", aud_mode::always}, {"never", aud_mode::never}};

// CLI11 keeps references to these members while it parses, so the object must not move. It lives
// on the heap, owned by the list of commands in run_tool().
class mux_command final : public command {
public:
    mux_options mo;
    std::vector<std::string> input_options;
    std::string rate;
    write_flags write;
    overwrite_flags overwrite;
    std::string aud = "auto";
    CLI::Option *aud_opt = nullptr;
    bool no_aud = false;

    void settle() override {
        // `aud` starts as \"auto\", so its value cannot show whether --aud was typed; the option's
        // count can. The exception is a CLI::ParseError, which run_tool() reports like any other
        // error of the parser.
        if (no_aud && aud_opt->count() > 0) throw CLI::ExcludesError("--no-aud", "--aud");
        mo.aud = no_aud ? aud_mode::never : AUD_MODES.at(aud);
        mo.input_options = key_values(input_options);
        // An empty rate means the option was not given, and frame_rate stays unset. Other text has
        // already passed the check of --framerate.
        if (!rate.empty()) mo.frame_rate = parse_frame_rate(rate);
        mo.output_sink.mode = write.mode();
        mo.overwrite = overwrite.rule();
    }
    int run() override { return run_mux(mo); }
    bool quiet() const override { return mo.quiet; }
    bool no_fsync() const override { return write.no_fsync; }
};

} // namespace

std::unique_ptr<command> add_mux(CLI::App &app, const shared_checks &c) {
    auto cmd = std::make_unique<mux_command>();
    mux_options &mo = cmd->mo;
    auto *mux = app.add_subcommand("mux", "Puts an embedded stream and descriptions into a main stream");
    // run_tool() finds the chosen command by testing this pointer's subcommand after the parse.
    cmd->app = mux;
    mux->footer(MUX_HELP);
    mux->add_option("--main", mo.main_path, "main stream")->required();
    mux->add_option("--embedded", mo.embedded_path, "embedded stream")->required();
    mux->add_option("--desc", mo.desc_path, "descriptions, JSON Lines with a \"frame\" index each");
    auto *mux_codec =
        mux->add_option("--codec", mo.codec, "h264 or h265 (default: from the main stream)")->check(c.codecs);
    // Without --codec there would be nothing to force, so the parser refuses the flag alone.
    mux->add_flag("--force-codec", mo.force_codec, FORCE_CODEC_HELP)->needs(mux_codec);
    mux->add_option("--input-option", cmd->input_options, INPUT_OPTION_HELP)->check(KEY_VALUE);
    mux->add_option("--input-timeout", mo.input_timeout, INPUT_TIMEOUT_HELP)->type_name("SECONDS")->check(c.duration);
    mux->add_option("--max-stall", cmd->max_stall, MAX_STALL_HELP)->type_name("SECONDS")->check(c.stall);
    mux->add_option("-o,--output", mo.output,
                    "output: a file (raw, or a container by its name), - for standard output, a URL (udp://, "
                    "srt://, rtp://, rtsp://, rtmp://) or an HLS playlist (DIR/index.m3u8)")
        ->required();
    mux->add_option("--sdp", mo.output_sink.sdp, "an rtp:// output's session description, for its receivers")
        ->type_name("FILE");
    mux->add_option("--format", mo.output_sink.format, std::string("output: ") + FORMAT_HELP)
        ->type_name("FORMAT")
        ->check(c.formats);
    mux->add_option("--framerate", cmd->rate, RATE_HELP)->type_name("RATE")->check(c.rates);
    cmd->write.add(mux);
    mo.stream_out.add(mux, c);
    cmd->aud_opt = mux->add_option("--aud", cmd->aud, "where to insert access unit delimiters (default: auto)")
                       ->check(CLI::IsMember({"auto", "always", "never"}));
    mux->add_flag("--no-aud", cmd->no_aud, "same as --aud never");
    auto *pad = mux->add_flag("--pad", mo.pad,
                              "main access units past the embedded stream's end go out without embedded units");
    mux->add_flag("--cut", mo.cut, "stop at the end of the shorter stream")->excludes(pad);
    // The check demands 1 or more, which leaves 0 free to mean no limit.
    mux->add_option("--frames", mo.max_frames, "stop after N access units")->type_name("N")->check(c.frame_count);
    mux->add_flag("-q,--quiet", mo.quiet, "no progress bar, no summary, no warnings");
    mux->add_flag("--strict", mo.strict, STRICT_HELP);
    cmd->overwrite.add(mux);
    return cmd;
}

} // namespace sorvel::tool
