/*
 * Runs a stream through the library and reports what came out, as JSON or a table on standard
 * output. run_info opens the source and the output, then collect_info pulls access units one at a
 * time, passes each to the library and adds up sizes and unit counts in an info_counts. The
 * formatters read that finished struct, so both forms draw on the same figures. A plot, when asked
 * for, uses per-frame values gathered in the same pass.
 */
#include <algorithm>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "desc_jsonl.h"
#include "input/source.h"
#include "library.h"
#include "plot.h"
#include "run_control.h"

namespace sorvel::tool {

namespace {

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

info_counts collect_info(au_source &in, run_limits &limits, bool per_frame) {
    const codec_id codec = in.params().codec;
    library lib;

    info_counts n;
    n.codec = codec;
    au_view au;
    au_time time;
    std::vector<std::uint32_t> units_per_frame;
    builder::description desc;
    // The order matters: more() comes first, so that at the frame limit no further access unit is
    // pulled, and admit() needs the time that next() has just filled in.
    while (limits.more(n.frames) && in.next(au, time) && limits.admit(n.frames, time)) {
        n.largest = std::max<std::uint64_t>(n.largest, au.size);
        // A unit of exactly MAXMIXSIZE bytes is not counted; a larger one still goes to the
        // library.
        if (au.size > MAXMIXSIZE) ++n.oversize;
        const sorvel_out &out = lib.process(au, codec, n.frames);
        n.main_bytes += static_cast<std::uint64_t>(out.frame_len[SORVEL_SLOT_MAIN]);
        const auto emb_len = static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]);
        n.emb_bytes += emb_len;
        const auto units = find_nal_units(out.frame_buf_mix[SORVEL_SLOT_EMBEDDED], emb_len);
        units_per_frame.push_back(static_cast<std::uint32_t>(units.size()));
        if (!units.empty()) ++n.with_emb;
        const bool has_desc = desc_from_out(out, desc);
        if (has_desc) ++n.with_desc;
        if (per_frame) {
            n.series.main_bytes.push_back(static_cast<double>(out.frame_len[SORVEL_SLOT_MAIN]));
            n.series.embedded_bytes.push_back(static_cast<double>(emb_len));
            // desc is reused from frame to frame, so its rows count only when this frame had a
            // description. The 0 otherwise keeps the three series at one entry per frame.
            n.series.desc_rows.push_back(has_desc ? static_cast<double>(desc.rows.size()) : 0);
        }
        // A main stream that still begins with SEI lost its leading SEI units.
        const auto main_units = find_nal_units(out.frame_buf_mix[SORVEL_SLOT_MAIN],
                                               static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_MAIN]));
        // The first two tests guard the third, which reads the first unit's header byte; a main
        // slot without units, or with an empty first one, is counted too.
        if (main_units.empty() || main_units.front().size() == 0 ||
            is_sei(codec, nal_type(codec, out.frame_buf_mix[SORVEL_SLOT_MAIN][main_units.front().header]))) {
            ++n.sei_led;
        }
        ++n.frames;
    }
    // output_stream writes past stdio, so text left in stdio's buffer goes out now instead of
    // after the report.
    std::fflush(stdout);
    // For a raw source these are the bytes read in chunks, which under a frame limit can exceed
    // those of the frames counted.
    n.read = in.summary();

    if (!units_per_frame.empty()) {
        std::sort(units_per_frame.begin(), units_per_frame.end());
        n.units_min = units_per_frame.front();
        n.units_max = units_per_frame.back();
        const std::size_t k = units_per_frame.size();
        // Both indexes meet in the middle when k is odd (k = 5: 2 and 2); when even they straddle
        // it, so 1, 2, 3, 6 gives (2 + 3) / 2.0 = 2.5.
        n.units_median = (units_per_frame[(k - 1) / 2] + units_per_frame[k / 2]) / 2.0;
    }
    return n;
}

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
    return j.dump(2) + "\n";
}

std::string format_table(const info_counts &n) {
    const read_summary &s = n.read;
    std::string text;
    // Room for 255 characters a row: snprintf would cut a longer one and its newline with it.
    char line[256];
    auto add = [&](const char *key, const std::string &value) {
        std::snprintf(line, sizeof line, "%-24s %s\n", key, value.c_str());
        text += line;
    };
    auto num = [](std::uint64_t v) { return std::to_string(v); };
    char med[32];
    std::snprintf(med, sizeof med, "%g", n.units_median);
    add("codec", codec_name(n.codec));
    add("access units", num(n.frames));
    add("bytes", num(s.bytes) + " input, " + num(n.main_bytes) + " main, " + num(n.emb_bytes) + " embedded");
    add("embedded units/frame", "min " + num(n.units_min) + ", median " + med + ", max " + num(n.units_max));
    add("frames with embedded", num(n.with_emb));
    add("frames with description", num(n.with_desc));
    add("largest access unit", num(n.largest) + " bytes");
    std::string anomalies;
    auto note = [&](const std::string &what) { anomalies += (anomalies.empty() ? "" : "; ") + what; };
    if (s.leading_bytes > 0) note(num(s.leading_bytes) + " bytes ahead of the first start code");
    if (n.oversize > 0) note(num(n.oversize) + " frames over " + num(MAXMIXSIZE) + " bytes");
    if (n.sei_led > 0) note(num(n.sei_led) + " frames holding nothing but SEI units");
    if (s.ends_mid_unit) note("the stream ends in the middle of an access unit");
    add("anomalies", anomalies.empty() ? "none" : anomalies);
    return text;
}

} // namespace

int run_info(const info_options &opt) {
    const std::unique_ptr<au_source> in = open_source(opt.input, opt.source);
    // The report is the data on standard output; opened first, so that the
    // library's messages go to standard error.
    output_stream out("-");
    std::unique_ptr<plot_output> plot;
    if (!opt.plot.empty()) plot = std::make_unique<plot_output>(opt.plot);
    run_limits limits(opt.max_frames, opt.duration, in->params());
    const info_counts counts = collect_info(*in, limits, plot != nullptr);
    out.write(opt.json ? format_json(counts) : format_table(counts));
    if (plot) plot->write(in->name() + " (" + codec_name(counts.codec) + ")", counts.series);
    // write() may leave the report in the buffer. commit() flushes it and throws on a failed
    // write, which the destructor would swallow.
    out.commit();
    return finish_run(counts.frames);
}

} // namespace sorvel::tool
