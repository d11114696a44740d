#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "cli/command.h"
#include "cli/library.h"
#include "desc_jsonl.h"
#include "input/source.h"
#include "io/output_file.h"
#include "io/output_policy.h"
#include "main_stream.h"
#include "output/sink.h"
#include "output/timing.h"
#include "run/progress.h"
#include "run/read_loop.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {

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
    bool strip_sei = false;                         // --strip-sei: the library's main stream exactly
    overwrite_rule overwrite = overwrite_rule::ask; // -y, -n
};

// Directories made for -o; a failed run takes them away again, as long as
// nothing else has been put in them.
class made_directories {
public:
    void make(const std::string &dir) {
        std::vector<std::filesystem::path> missing;
        for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) throw tool_error("cannot create directory '" + dir + "': " + ec.message());
        made_ = std::move(missing);
    }
    void keep() { made_.clear(); }
    ~made_directories() {
        std::error_code ec;
        for (const auto &p : made_) std::filesystem::remove(p, ec); // innermost first; only if empty
    }

private:
    std::vector<std::filesystem::path> made_;
};

} // namespace

namespace {

int run_split(const split_options &opt) {
    // Before the input is opened: these hold whatever it holds.
    if (opt.main_path.empty() && opt.embedded_path.empty() && opt.desc_path.empty() && opt.out_dir.empty()) {
        throw usage_error("nothing to write: give -o DIR, or --main, --embedded or --desc");
    }
    if ((opt.main_path == "-") + (opt.embedded_path == "-") + (opt.desc_path == "-") > 1) {
        throw usage_error("only one output can go to standard output");
    }
    const std::unique_ptr<au_source> in = open_source(opt.input, opt.source);
    const codec_id codec = in->params().codec;
    output_clock clock(in->params(), opt.frame_rate, opt.quiet);
    sink_options main_sink = opt.main_sink, emb_sink = opt.embedded_sink;
    main_sink.mode = emb_sink.mode = opt.mode;
    main_sink.quiet = emb_sink.quiet = opt.quiet;
    std::string main_path = opt.main_path, embedded_path = opt.embedded_path, desc_path = opt.desc_path;
    made_directories dirs; // before the outputs, so it outlives their temporary files
    // Each output's form, chosen once: -o DIR names the file by it.
    output_form main_form, emb_form;
    if (!opt.out_dir.empty()) {
        std::string dir = opt.out_dir;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        dirs.make(dir);
        if (main_path.empty()) {
            main_form = choose_form("", main_sink, codec);
            main_path = dir + "/main." + main_form.extension;
        } else {
            main_form = choose_form(main_path, main_sink, codec);
        }
        if (embedded_path.empty()) {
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
    if (opt.out_dir.empty() && !embedded_path.empty()) emb_form = choose_form(embedded_path, emb_sink, codec);
    check_outputs({opt.input}, {main_path, embedded_path, desc_path}, opt.overwrite);
    // Outputs open before the first frame, so that a bad path fails at once.
    std::unique_ptr<au_sink> main_out, emb_out;
    std::unique_ptr<output_stream> desc_out;
    if (!main_path.empty()) main_out = open_sink(main_path, main_form, clock.params(), main_sink);
    if (!embedded_path.empty()) emb_out = open_sink(embedded_path, emb_form, clock.params(), emb_sink);
    const placement where = output_placement(in->params(), opt.mode);
    if (!desc_path.empty()) desc_out = std::make_unique<output_stream>(desc_path, where);
    const bool each_line = in->params().live || where == placement::in_place; // a reader follows it

    paired_outputs streams(main_out.get(), emb_out.get(), codec);
    library lib;
    main_stream keep(opt.strip_sei);
    progress bar(opt.quiet, in->size());
    read_loop units(*in, {opt.max_frames, opt.duration, opt.source.strict});
    au_view au;
    au_time time;
    std::uint64_t frame = 0, in_bytes = 0, descs = 0;
    bool embedded_seen = false;
    desc_record rec;
    std::string line; // kept: one line's storage for every frame
    while (units.next(au, time)) {
        in_bytes += au.size;
        const sorvel_out &out = lib.process(au, codec, frame);
        embedded_seen = embedded_seen || out.frame_len[SORVEL_SLOT_EMBEDDED] > 0;
        const main_view main = keep.take(codec, au.data, au.size, out);
        if (main.warn_mixed && !opt.quiet) {
            message("sorvel: warning: access unit %llu: %s", static_cast<unsigned long long>(frame),
                    MIXED_UNIT_WARNING);
        }
        streams.write(main.data, main.size, out.frame_buf_mix[SORVEL_SLOT_EMBEDDED],
                      static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]), clock.main(time, frame));
        if (desc_from_out(out, rec.desc)) {
            ++descs;
            if (desc_out) {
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
        ++frame;
        bar.update(in_bytes, frame);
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
    bar.done();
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
        if (frame > 0 && !embedded_seen && descs == 0) {
            message("sorvel: no embedded units and no descriptions found: is this a dual stream?");
        }
    }
    return finish_run(frame);
}

const char *const SPLIT_HELP = R"(Cuts an Annex B stream (a file, or - for standard input) into access units,
or reads them from a container or a URL, and writes the main stream less the
carriage (the SEI units whose first message has payload type 250 to 255; the
main stream's own SEI units stay in place), the embedded stream carried in
them, and the descriptions as JSON Lines (one
object per frame that has one: frame, pts and dts in seconds when the input
has timestamps, channel_num, desc_ext, desc_param, rows).
--frames N stops after N access units; --duration SECONDS after that much of
the input, by its timestamps, or for raw Annex B (which has none) by the clock
from the first access unit on. SIGINT (Ctrl-C), SIGTERM and a closed output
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

class split_command final : public command {
public:
    split_options so;
    std::vector<std::string> input_options;
    std::string rate;
    write_flags write;
    overwrite_flags overwrite;
    bool verbose_ = false;

    void settle() override {
        if (so.quiet && verbose_) throw CLI::ExcludesError("--verbose", "--quiet");
        so.source.input_options = key_values(input_options);
        so.source.quiet = so.quiet;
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

std::unique_ptr<command> add_split(CLI::App &app, const shared_checks &c) {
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
    split->add_option("-o,--output-dir", so.out_dir, "write main.<ext>, embedded.<ext> and desc.jsonl into DIR");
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
    split->add_option("--framerate", cmd->rate, RATE_HELP)->type_name("RATE")->check(c.rates);
    cmd->write.add(split);
    split->add_flag("-q,--quiet", so.quiet, "no progress bar, no summary, no warnings, no library messages");
    split->add_flag("--strict", so.source.strict, STRICT_HELP);
    split->add_flag("--strip-sei", so.strip_sei, STRIP_SEI_HELP);
    split->add_flag("-v,--verbose", cmd->verbose_, VERBOSE_HELP);
    cmd->overwrite.add(split);
    return cmd;
}

} // namespace sorvel::tool
