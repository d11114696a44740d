#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "commands.h"
#include "desc_jsonl.h"
#include "input/source.h"
#include "library.h"
#include "main_stream.h"
#include "output/sink.h"
#include "output/timing.h"
#include "progress.h"
#include "run/read_loop.h"
#include "run_control.h"

namespace sorvel::tool {

namespace {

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
    while (units.next(au, time)) {
        in_bytes += au.size;
        const sorvel_out &out = lib.process(au, codec, frame);
        embedded_seen = embedded_seen || out.frame_len[SORVEL_SLOT_EMBEDDED] > 0;
        const main_view main = keep.take(codec, au.data, au.size, out);
        if (main.warn_mixed && !opt.quiet) {
            message("sorvel: warning: access unit %llu: %s", static_cast<unsigned long long>(frame), MIXED_UNIT_WARNING);
        }
        streams.write(main.data, main.size, out.frame_buf_mix[SORVEL_SLOT_EMBEDDED],
                      static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]), clock.main(time, frame));
        if (desc_from_out(out, rec.desc)) {
            ++descs;
            if (desc_out) {
                rec.frame = frame;
                rec.pts = seconds(time.pts, in->params().time_base);
                rec.dts = seconds(time.dts, in->params().time_base);
                desc_out->write(format_desc_line(rec) + "\n");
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

} // namespace sorvel::tool
