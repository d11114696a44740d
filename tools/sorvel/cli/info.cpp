/*
 * Runs each access unit of an input through the library and adds up stream sizes, embedded units,
 * descriptions and anomalies, for a table, JSON, a row per access unit or a plot. add_info binds
 * the parser to fields of a command object, settle() then fills in what hangs on several options,
 * and run_info opens the source and the outputs before collect_info drives the read loop. Rows
 * leave collect_info through a callback while reading goes on; totals are formatted from the
 * returned counts after the loop. The report is committed last, once any plot has been written.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "annexb_reader.h"
#include "cli/command.h"
#include "cli/library.h"
#include "desc_jsonl.h"
#include "input/source.h"
#include "io/output_file.h"
#include "io/output_policy.h"
#include "main_stream.h"
#include "picture_type.h"
#include "output/plot.h"
#include "run/progress.h"
#include "run/read_loop.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {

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

// Two counts of access units live here: frames counts those that went through the library,
// read.frames is the source's own figure. The units_* fields stay 0 when there was no access unit,
// and series stays empty unless a plot was asked for.
struct info_counts {
    codec_id codec = codec_id::h264;
    read_summary read;
    std::uint64_t frames = 0, main_bytes = 0, emb_bytes = 0, with_desc = 0, with_emb = 0, oversize = 0, sei_led = 0;
    std::uint64_t largest = 0;
    // Embedded units per frame.
    std::uint32_t units_min = 0, units_max = 0;
    double units_median = 0;
    frame_series series; // per frame, for --plot
};

// One access unit, for --show-frames.
struct frame_row {
    std::uint64_t frame = 0;
    std::optional<double> pts, dts;
    bool key = false;
    char type = '?'; // I, P, B from the first slice
    std::uint64_t main = 0, embedded = 0, description = 0, units = 0;
    std::vector<int> nal_types; // the main stream's first units
    std::vector<const char *> anomalies;
};

// Limits the types listed, not the units looked at: an empty unit is passed over without using up
// a place.
constexpr std::size_t ROW_NAL_TYPES = 4;

// The bytes of payload type 250: its four header bytes and the rows.
std::uint64_t description_bytes(const builder::description &d) {
    // With 3 rows this gives 4 + 3 * 8 = 28 bytes, or 4 + 3 * 10 = 34 when desc_ext is set.
    return 4 + d.rows.size() * (d.desc_ext != 0 ? 10 : 8);
}

// An empty `each` means no rows are wanted, and then the picture type is not read either.
// per_frame only controls whether the series for the plot are filled.
info_counts collect_info(au_source &in, read_loop &loop, bool per_frame, const info_options &opt,
                         const std::function<void(const frame_row &)> &each) {
    const codec_id codec = in.params().codec;
    library lib;
    // The main stream split writes, so that the figures are split's.
    main_stream keep(opt.strip_sei);

    info_counts n;
    n.codec = codec;
    au_view au;
    au_time time;
    // Keeps one number per access unit for the whole run, since the median needs them all; min and
    // max alone would not.
    std::vector<std::uint32_t> units_per_frame;
    builder::description desc;
    picture_reader pictures(codec);
    while (loop.next(au, time)) {
        n.largest = std::max<std::uint64_t>(n.largest, au.size);
        // A unit of exactly MAXMIXSIZE bytes does not count. An oversize one is only noted here
        // and goes through the library like the others.
        const bool oversize = au.size > MAXMIXSIZE;
        if (oversize) ++n.oversize;
        // `out` refers to the one result buffer inside lib, which the next process() call reuses,
        // so whatever is needed from it must be taken within this pass.
        const sorvel_out &out = lib.process(au, codec, n.frames);
        const main_view main_out = keep.take(codec, au.data, au.size, out);
        if (main_out.warn_mixed && !opt.quiet) {
            message("sorvel: warning: access unit %llu: %s", static_cast<unsigned long long>(n.frames),
                    MIXED_UNIT_WARNING);
        }
        // Counted from main_out and not from the library's own main slot, so the total follows
        // --strip-sei.
        n.main_bytes += main_out.size;
        const auto emb_len = static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]);
        n.emb_bytes += emb_len;
        const auto units = find_nal_units(out.frame_buf_mix[SORVEL_SLOT_EMBEDDED], emb_len);
        // Frames without embedded units add a 0, so they pull down the minimum and the median:
        // counts 0, 0, 3 give a median of 0.
        units_per_frame.push_back(static_cast<std::uint32_t>(units.size()));
        if (!units.empty()) ++n.with_emb;
        // desc is reused from frame to frame; its rows are used below only where has_desc is true.
        const bool has_desc = desc_from_out(out, desc);
        if (has_desc) ++n.with_desc;
        if (per_frame) {
            n.series.main_bytes.push_back(static_cast<double>(main_out.size));
            n.series.embedded_bytes.push_back(static_cast<double>(emb_len));
            // A frame without a description still adds a 0, which keeps the three series equally
            // long and an index in them equal to the frame number.
            n.series.desc_rows.push_back(has_desc ? static_cast<double>(desc.rows.size()) : 0);
        }
        // The library's main stream is empty, or begins with SEI, only
        // where the frame holds nothing but SEI units.
        const std::uint8_t *lib_main = out.frame_buf_mix[SORVEL_SLOT_MAIN];
        const auto lib_units = find_nal_units(lib_main, static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_MAIN]));
        // The order of the tests matters: front() needs a non-empty list, and the header byte may
        // be read only from a unit that has bytes. The library's main stream is tested, not
        // main_out, so --strip-sei does not change this count.
        const bool sei_led = lib_units.empty() || lib_units.front().size() == 0 ||
                             is_sei(codec, nal_type(codec, lib_main[lib_units.front().header]));
        if (sei_led) ++n.sei_led;
        if (each) {
            frame_row row;
            row.frame = n.frames;
            row.pts = seconds(time.pts, in.params().time_base);
            row.dts = seconds(time.dts, in.params().time_base);
            const picture_kind kind = pictures.read(au.data, au.size);
            // A container says which are key frames (recovery points too);
            // raw Annex B, its IDR or IRAP pictures.
            row.key = in.params().timed ? time.key : kind.key;
            row.type = kind.type;
            row.main = main_out.size;
            row.embedded = emb_len;
            row.description = has_desc ? description_bytes(desc) : 0;
            row.units = units.size();
            nal_unit u;
            // The size test comes first, so the walk stops as soon as the list is full instead of
            // going through the rest of a large access unit.
            for (nal_unit_walk walk(main_out.data, main_out.size);
                 row.nal_types.size() < ROW_NAL_TYPES && walk.next(u);) {
                if (u.size() > 0) row.nal_types.push_back(nal_type(codec, main_out.data[u.header]));
            }
            if (au.incomplete) row.anomalies.push_back("incomplete");
            if (oversize) row.anomalies.push_back("oversize");
            if (sei_led) row.anomalies.push_back("only_sei");
            each(row);
        }
        // Raised last, so that during a pass n.frames is the zero-based index of the current
        // access unit, as the warning, process() and the row use it.
        ++n.frames;
    }
    std::fflush(stdout);
    n.read = in.summary(); // the figures of what was read, a limit or not

    // front() and back() need at least one entry; an input without access units keeps the zeros.
    if (!units_per_frame.empty()) {
        std::sort(units_per_frame.begin(), units_per_frame.end());
        n.units_min = units_per_frame.front();
        n.units_max = units_per_frame.back();
        const std::size_t k = units_per_frame.size();
        // The two indices meet when k is odd (k = 5: both 2) and are the middle pair when it is
        // even (k = 4: 1 and 2). Sorted counts 0, 1, 2, 5 give (1 + 2) / 2.0 = 1.5; the 2.0 keeps
        // the half.
        n.units_median = (units_per_frame[(k - 1) / 2] + units_per_frame[k / 2]) / 2.0;
    }
    return n;
}

// ordered_json keeps the keys in the order they are set here. Unlike the table, zero anomaly
// counts are written too, so a reader finds the same keys each time, apart from
// incomplete_access_unit.
std::string format_json(const info_counts &n) {
    const read_summary &s = n.read;
    nlohmann::ordered_json j;
    j["codec"] = codec_name(n.codec);
    j["access_units"] = n.frames;
    j["bytes"] = {{"input", s.bytes}, {"main", n.main_bytes}, {"embedded", n.emb_bytes}};
    j["embedded_units_per_frame"] = {{"min", n.units_min}, {"median", n.units_median}, {"max", n.units_max}};
    j["frames_with_embedded"] = n.with_emb;
    j["frames_with_description"] = n.with_desc;
    j["largest_access_unit"] = n.largest;
    j["anomalies"] = {{"leading_bytes", s.leading_bytes},
                      {"oversize_frames", n.oversize},
                      {"frames_only_sei", n.sei_led},
                      {"ends_mid_unit", s.ends_mid_unit}};
    // The zero-based index of the last access unit: 8 frames give 7. The test for 0 keeps the
    // unsigned subtraction from wrapping round.
    if (s.ends_mid_unit) j["anomalies"]["incomplete_access_unit"] = s.frames == 0 ? 0 : s.frames - 1;
    return j.dump(2) + "\n";
}

std::string format_table(const info_counts &n) {
    const read_summary &s = n.read;
    std::string text;
    char line[256];
    auto add = [&](const char *key, const std::string &value) {
        std::snprintf(line, sizeof line, "%-24s %s\n", key, value.c_str());
        text += line;
    };
    auto num = [](std::uint64_t v) { return std::to_string(v); };
    char med[32];
    // %g drops a needless fraction: 2 prints as "2", 1.5 as "1.5".
    std::snprintf(med, sizeof med, "%g", n.units_median);
    add("codec", codec_name(n.codec));
    add("access units", num(n.frames));
    add("bytes", num(s.bytes) + " input, " + num(n.main_bytes) + " main, " + num(n.emb_bytes) + " embedded");
    add("embedded units/frame", "min " + num(n.units_min) + ", median " + med + ", max " + num(n.units_max));
    add("frames with embedded", num(n.with_emb));
    add("frames with description", num(n.with_desc));
    add("largest access unit", num(n.largest) + " bytes");
    std::string anomalies;
    // Puts "; " between notes but not ahead of the first. The text is still empty at the end when
    // nothing was noted, which is what turns into "none".
    auto note = [&](const std::string &what) { anomalies += (anomalies.empty() ? "" : "; ") + what; };
    if (s.leading_bytes > 0) note(num(s.leading_bytes) + " bytes ahead of the first start code");
    if (n.oversize > 0) note(num(n.oversize) + " frames over " + num(MAXMIXSIZE) + " bytes");
    if (n.sei_led > 0) note(num(n.sei_led) + " frames holding nothing but SEI units");
    if (s.ends_mid_unit) note("the stream ends in the middle of access unit " + num(s.frames == 0 ? 0 : s.frames - 1));
    add("anomalies", anomalies.empty() ? "none" : anomalies);
    return text;
}

// --show-frames: a header line, then one line per access unit.
const char *const ROW_HEADER =
    "frame         pts         dts key type     main embedded   desc units nal_types    anomalies\n";

// Seconds without trailing zeros; "-" for none.
std::string time_text(const std::optional<double> &t) {
    // Prints six decimals and cuts from the end: 1.500000 becomes "1.5", 2.000000 becomes "2". The
    // decimal point stops the loop, so zeros ahead of it survive, as in 10.000000, which becomes
    // "10".
    if (!t) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", *t);
    char *end = text + std::strlen(text);
    while (end[-1] == '0') *--end = '\0';
    if (end[-1] == '.') *--end = '\0';
    return text;
}

// The widths match ROW_HEADER column by column, so change both together. Missing times and empty
// lists print as "-", which keeps the number of columns fixed for tools that split on blanks.
std::string format_row_text(const frame_row &r) {
    std::string types, anomalies;
    for (int t : r.nal_types) types += (types.empty() ? "" : ",") + std::to_string(t);
    for (const char *a : r.anomalies) anomalies += std::string(anomalies.empty() ? "" : ",") + a;
    char line[256];
    std::snprintf(line, sizeof line, "%5llu %11s %11s %3s %4c %8llu %8llu %6llu %5llu %-12s %s\n",
                  static_cast<unsigned long long>(r.frame), time_text(r.pts).c_str(), time_text(r.dts).c_str(),
                  r.key ? "K" : "-", r.type, static_cast<unsigned long long>(r.main),
                  static_cast<unsigned long long>(r.embedded), static_cast<unsigned long long>(r.description),
                  static_cast<unsigned long long>(r.units), types.empty() ? "-" : types.c_str(),
                  anomalies.empty() ? "-" : anomalies.c_str());
    return line;
}

// dump() without an indent keeps the object on one line, as JSON Lines needs. Unknown times and an
// unknown type are left out instead of being written as null.
std::string format_row_json(const frame_row &r) {
    nlohmann::ordered_json j;
    j["frame"] = r.frame;
    if (r.pts) j["pts"] = *r.pts;
    if (r.dts) j["dts"] = *r.dts;
    j["key"] = r.key;
    if (r.type != '?') j["type"] = std::string(1, r.type);
    j["main"] = r.main;
    j["embedded"] = r.embedded;
    j["description"] = r.description;
    j["embedded_units"] = r.units;
    j["nal_types"] = r.nal_types;
    // Set ahead of the loop so that a row without anomalies still has the key, as an empty array.
    j["anomalies"] = nlohmann::ordered_json::array();
    for (const char *a : r.anomalies) j["anomalies"].push_back(a);
    return j.dump() + "\n";
}

} // namespace

namespace {

int run_info(const info_options &opt) {
    const std::unique_ptr<au_source> in = open_source(opt.input, opt.source);
    // The report is the data on standard output.
    output_stream out("-");
    std::unique_ptr<plot_output> plot;
    if (!opt.plot.empty()) {
        // Done before the plot object is made and before the first access unit is read, so a
        // refusal does not come after a long pass over the input.
        check_outputs({opt.input}, {opt.plot}, opt.overwrite);
        plot = std::make_unique<plot_output>(opt.plot);
    }
    // An inspector reports an incomplete last access unit: it is handed out.
    read_loop units(*in, {opt.max_frames, opt.duration, true});
    // Stays empty without --show-frames, which collect_info takes as no rows wanted. The lambda
    // below holds references to locals of this function, so it must not outlive the call.
    std::function<void(const frame_row &)> each;
    if (opt.show_frames) {
        if (!opt.json) out.write(ROW_HEADER);
        // Line by line: a live input is followed as it comes.
        each = [&](const frame_row &r) {
            out.write(opt.json ? format_row_json(r) : format_row_text(r));
            if (in->params().live) out.flush();
        };
    }
    const info_counts counts = collect_info(*in, units, plot != nullptr, opt, each);
    // With --show-frames the rows were the whole report; the totals are not added to them.
    if (!opt.show_frames) out.write(opt.json ? format_json(counts) : format_table(counts));
    if (plot) plot->write(in->name() + " (" + codec_name(counts.codec) + ")", counts.series);
    // An exception while reading or from the plot skips this commit.
    out.commit();
    return finish_run(counts.frames);
}

// Holds the storage the parser writes into. The options are bound to its members by reference, so
// the object must stay at one address and alive until parsing is over.
class info_command final : public command {
public:
    info_options io;
    std::vector<std::string> input_options;
    overwrite_flags overwrite;
    bool verbose_ = false;

    void settle() override {
        // ExcludesError is a CLI::ParseError, so the clash is reported as a usage error, like
        // those the parser finds itself.
        if (io.quiet && verbose_) throw CLI::ExcludesError("--verbose", "--quiet");
        io.source.input_options = key_values(input_options);
        io.source.quiet = io.quiet;
        io.overwrite = overwrite.rule();
    }
    int run() override { return run_info(io); }
    bool quiet() const override { return io.quiet; }
    bool verbose() const override { return verbose_; }
};

} // namespace

// The command lives on the heap because the options registered here keep references into it;
// returning the unique_ptr hands over ownership without moving the object.
std::unique_ptr<command> add_info(CLI::App &app, const shared_checks &c) {
    auto cmd = std::make_unique<info_command>();
    info_options &io = cmd->io;
    auto *info = app.add_subcommand("info", "Counts access units, bytes, embedded units and descriptions");
    cmd->app = info;
    info->footer("Reports access units, bytes of each stream, embedded units per frame (min/median/max), frames\n"
                 "with a description, and anomalies: bytes ahead of the first start code, frames longer than\n"
                 "the library's initial buffers, frames of nothing but SEI units, a stream cut short.");
    info->add_option("INPUT", io.input, INPUT_HELP)->required();
    add_input_options(info, c, io.source, cmd->input_options, cmd->max_stall);
    // `info --frames IN` is what a user after the per-frame listing may type.
    const CLI::Validator info_frame_count(
        [frame_count = c.frame_count](std::string &value) {
            // In a CLI11 validator an empty string means the value is accepted, and other text is
            // the error to show.
            std::string error = frame_count(value);
            // The hint is for a value that looks like a file name: "clip.ts" gets it, "-3" gets
            // the plain error only. The cast is needed because isdigit is undefined for negative
            // char values.
            const bool number =
                !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-');
            if (!error.empty() && !number) error += " (one line per access unit: --show-frames)";
            return error;
        },
        "POSITIVE");
    info->add_option("--frames", io.max_frames, "stop after N access units")->type_name("N")->check(info_frame_count);
    info->add_option("--duration", io.duration, "stop after SECONDS of input (see split --help)")
        ->type_name("SECONDS")
        ->check(c.duration);
    info->add_flag("--json", io.json, "JSON instead of a table");
    info->add_flag("--strip-sei", io.strip_sei, "count the main stream as split --strip-sei writes it");
    info->add_flag("--show-frames", io.show_frames,
                   "one line per access unit instead of the totals (with --json: JSON Lines)");
    info->add_flag("-q,--quiet", io.quiet, "no warnings about the input, no library messages");
    info->add_flag("-v,--verbose", cmd->verbose_, VERBOSE_HELP);
    info->add_option("--plot", io.plot, "also draw bytes of each stream and description rows per frame into FILE.png")
        ->type_name("FILE.png");
    // Only registers the flags; settle() turns them into the one rule that run_info uses.
    cmd->overwrite.add(info);
    return cmd;
}

} // namespace sorvel::tool
