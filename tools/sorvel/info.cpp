#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "desc_jsonl.h"
#include "frames.h"

namespace sorvel::tool {

int run_info(const info_options &opt) {
    const int codec = resolve_codec(opt.codec, {opt.input});
    // The report is the data on standard output: the library's messages go
    // to standard error.
    const int data_fd = data_stdout();
    input_stream in(opt.input);
    library lib;
    au_reader reader(in, codec);

    au_view au;
    std::uint64_t frame = 0, main_bytes = 0, emb_bytes = 0, with_desc = 0, with_emb = 0, oversize = 0, sei_led = 0;
    std::uint64_t au_bytes = 0, largest = 0;
    std::vector<std::uint32_t> units_per_frame;
    builder::description desc;
    while (reader.next(au)) {
        au_bytes += au.size;
        largest = std::max<std::uint64_t>(largest, au.size);
        if (au.size > MAXMIXSIZE) ++oversize;
        const sorvel_out &out = lib.process(au, codec, frame);
        main_bytes += static_cast<std::uint64_t>(out.frame_len[SORVEL_SLOT_MAIN]);
        const auto emb_len = static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]);
        emb_bytes += emb_len;
        const auto units = find_nal_units(out.frame_buf_mix[SORVEL_SLOT_EMBEDDED], emb_len);
        units_per_frame.push_back(static_cast<std::uint32_t>(units.size()));
        if (!units.empty()) ++with_emb;
        if (desc_from_out(out, desc)) ++with_desc;
        // A main stream that still begins with SEI lost its leading SEI units.
        const auto main_units = find_nal_units(out.frame_buf_mix[SORVEL_SLOT_MAIN],
                                               static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_MAIN]));
        if (main_units.empty() || main_units.front().size() == 0 ||
            is_sei(codec, nal_type(codec, out.frame_buf_mix[SORVEL_SLOT_MAIN][main_units.front().header]))) {
            ++sei_led;
        }
        ++frame;
    }
    std::fflush(stdout);
    const read_summary s = reader.summary();

    std::uint32_t lo = 0, hi = 0;
    double median = 0;
    if (!units_per_frame.empty()) {
        std::sort(units_per_frame.begin(), units_per_frame.end());
        lo = units_per_frame.front();
        hi = units_per_frame.back();
        const std::size_t n = units_per_frame.size();
        median = (units_per_frame[(n - 1) / 2] + units_per_frame[n / 2]) / 2.0;
    }

    std::string text;
    if (opt.json) {
        nlohmann::ordered_json j;
        j["codec"] = codec_name(codec);
        j["access_units"] = frame;
        j["bytes"] = {{"input", s.bytes}, {"main", main_bytes}, {"embedded", emb_bytes}};
        j["embedded_units_per_frame"] = {{"min", lo}, {"median", median}, {"max", hi}};
        j["frames_with_embedded"] = with_emb;
        j["frames_with_description"] = with_desc;
        j["largest_access_unit"] = largest;
        j["anomalies"] = {{"leading_bytes", s.leading_bytes},
                          {"oversize_frames", oversize},
                          {"frames_only_sei", sei_led},
                          {"ends_mid_unit", s.ends_mid_unit}};
        text = j.dump(2) + "\n";
    } else {
        char line[256];
        auto add = [&](const char *key, const std::string &value) {
            std::snprintf(line, sizeof line, "%-24s %s\n", key, value.c_str());
            text += line;
        };
        auto num = [](std::uint64_t v) { return std::to_string(v); };
        char med[32];
        std::snprintf(med, sizeof med, "%g", median);
        add("codec", codec_name(codec));
        add("access units", num(frame));
        add("bytes", num(s.bytes) + " input, " + num(main_bytes) + " main, " + num(emb_bytes) + " embedded");
        add("embedded units/frame", "min " + num(lo) + ", median " + med + ", max " + num(hi));
        add("frames with embedded", num(with_emb));
        add("frames with description", num(with_desc));
        add("largest access unit", num(largest) + " bytes");
        std::string anomalies;
        auto note = [&](const std::string &what) { anomalies += (anomalies.empty() ? "" : "; ") + what; };
        if (s.leading_bytes > 0) note(num(s.leading_bytes) + " bytes ahead of the first start code");
        if (oversize > 0) note(num(oversize) + " frames over " + num(MAXMIXSIZE) + " bytes");
        if (sei_led > 0) note(num(sei_led) + " frames holding nothing but SEI units");
        if (s.ends_mid_unit) note("the stream ends in the middle of an access unit");
        add("anomalies", anomalies.empty() ? "none" : anomalies);
    }
    output_stream out("-");
    (void)data_fd;
    out.write(text);
    out.commit();
    return 0;
}

} // namespace sorvel::tool
