/*
 * Turns encoded fixture files into the in-memory frames that the benchmarks time. Fixture bytes
 * are read whole, usually wrapped with SEI units by muxed or behind_messages, and then handed to
 * padded, which gives each frame its recorded size and its zero tail. In a wrapped frame the SEI
 * units come first and the main access unit last; gst_h264_peer relies on this, since it stops
 * reading messages at the first unit that is not SEI. The worst and dense cases replace the
 * embedded picture with thousands of synthetic units.
 */
#include "frames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "annexb_reader.h"
#include "sei_builder.h"

namespace sorvel::bench {

namespace build = sorvel::builder;
using tool::codec_id;

namespace {

// Matches the 64 readable bytes that ffmpeg_filter_peer needs behind a frame.
constexpr std::size_t PADDING = 64;
constexpr int DESCRIPTION_ROWS = 20;

// A file that cannot be opened yields no bytes, so a missing and an empty fixture end the same
// way, with exit status 2. Callers may therefore rely on a non-empty result.
bytes read_fixture(const std::string &dir, const std::string &file) {
    std::ifstream in(dir + "/" + file, std::ios::binary);
    bytes data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    if (data.empty()) {
        std::fprintf(stderr, "missing fixture %s/%s (run bench/make-fixtures.py)\n", dir.c_str(), file.c_str());
        std::exit(2);
    }
    return data;
}

bytes read_au(const std::string &dir, const std::string &name) { return read_fixture(dir, name + ".au"); }

// The size is taken before the zeros are appended, so it counts only the frame: 1000 bytes of
// input give size 1000 and 1064 bytes of data. Use size, not data.size(), as the frame's length.
bench_frame padded(codec_id codec, const std::string &name, bytes data) {
    bench_frame f{codec, name, std::move(data), 0};
    f.size = f.data.size();
    f.data.resize(f.size + PADDING, 0);
    return f;
}

// NAL units of an access unit, without their start codes.
std::vector<bytes> nal_units(const bytes &au) {
    std::vector<bytes> out;
    for (const sorvel::tool::nal_unit &u : sorvel::tool::find_nal_units(au.data(), au.size())) {
        // A start code with nothing behind it gives an empty unit, which could not be carried as a
        // message.
        if (u.size() > 0)
            out.emplace_back(au.begin() + static_cast<long>(u.header), au.begin() + static_cast<long>(u.end));
    }
    return out;
}

// Row i starts at (96i, 54i), so the last one is 1824, 1026, 640, 360, 19, 1. The non-zero
// desc_ext goes with rows that have all six columns; store_description in peers.cpp reads ten
// bytes per row in that case and eight otherwise.
build::description twenty_rows() {
    build::description d;
    d.desc_ext = 1;
    d.desc_param = 7;
    for (int i = 0; i < DESCRIPTION_ROWS; ++i)
        d.rows.push_back({static_cast<std::uint16_t>(i * 96), static_cast<std::uint16_t>(i * 54), 640, 360,
                          static_cast<std::uint16_t>(i), 1});
    return d;
}

// A description unit, then one unit carrying the embedded picture's NAL
// units as type-255 messages, then the main picture.
bytes muxed(codec_id codec, const bytes &main_au, const bytes &embedded_au) {
    // Each embedded NAL unit becomes one message, without its start code; the message type tells
    // the reader which start code to put back.
    std::vector<bytes> carried;
    for (const bytes &u : nal_units(embedded_au))
        carried.push_back(build::embedded_message(build::START_CODE_BY_BIT_TYPE, u, codec));
    bytes frame;
    build::append_unit(frame, build::sei_unit(codec, {build::description_message(twenty_rows())}));
    build::append_unit(frame, build::sei_unit(codec, carried));
    frame.insert(frame.end(), main_au.begin(), main_au.end());
    return frame;
}

// The messages split over SEI units of 500 each, as a muxer bounding its
// units would, then the main access unit.
bytes behind_messages(codec_id codec, const std::vector<bytes> &messages, const bytes &main_au) {
    constexpr std::size_t PER_UNIT = 500;
    bytes frame;
    for (std::size_t first = 0; first < messages.size(); first += PER_UNIT) {
        // The last group may be shorter. The 4001 messages of worst_case make eight units of 500
        // and one of a single message, and the 3000 of dense_case make six.
        const auto last = std::min(messages.size(), first + PER_UNIT);
        build::append_unit(frame,
                           build::sei_unit(codec, std::vector<bytes>(messages.begin() + static_cast<long>(first),
                                                                     messages.begin() + static_cast<long>(last))));
    }
    frame.insert(frame.end(), main_au.begin(), main_au.end());
    return frame;
}

// Thousands of tiny embedded units full of zero runs: emulation prevention
// on both sides at every third byte, and a message header every few bytes.
bytes worst_case(codec_id codec, const bytes &main_au) {
    constexpr int MESSAGES = 4000;
    // Escaping leaves the NAL header alone, and that is one byte long in H.264 and two in H.265.
    const int hdr = tool::nal_header_len(codec);
    std::vector<bytes> messages{build::description_message(twenty_rows())};
    for (int m = 0; m < MESSAGES; ++m) {
        bytes raw = codec == codec_id::h264 ? bytes{0x01} : bytes{0x02, 0x01};
        raw.push_back(static_cast<std::uint8_t>(m & 0x7F));
        // Appends 00 00 followed by 0, 1, 2, 3, 0, 1. All of these third bytes are at most 3, so
        // each would need an emulation prevention byte after its two zeros.
        for (int k = 0; k < 6; ++k) raw.insert(raw.end(), {0x00, 0x00, static_cast<std::uint8_t>(k % 4)});
        // A NAL unit must not end in a zero byte, so a non-zero byte closes it.
        raw.push_back(0x80);
        const bytes unit = build::escape(raw.data(), raw.size(), hdr);
        messages.push_back(build::embedded_message(build::LONG_START_CODE_TYPE + m % 5, unit, codec));
    }
    return behind_messages(codec, messages, main_au);
}

// Message-dense: 3000 tiny embedded units, each an emulation prevention
// byte or two, behind a small picture; per-message costs dominate.
bytes dense_case(codec_id codec, const bytes &main_au) {
    constexpr int MESSAGES = 3000;
    const int hdr = tool::nal_header_len(codec);
    // Unlike worst_case, no description message goes first, so these frames carry no rows.
    std::vector<bytes> messages;
    for (int m = 0; m < MESSAGES; ++m) {
        bytes raw = codec == codec_id::h264 ? bytes{0x01} : bytes{0x02, 0x01};
        raw.insert(raw.end(), {0x00, 0x00, static_cast<std::uint8_t>(m % 4)});
        // Odd units get a second run whose last byte varies more slowly: m = 5 appends 00 00 01
        // and then 00 00 02.
        if (m % 2 == 1) raw.insert(raw.end(), {0x00, 0x00, static_cast<std::uint8_t>((m / 2) % 4)});
        raw.push_back(0x80);
        const bytes unit = build::escape(raw.data(), raw.size(), hdr);
        messages.push_back(build::embedded_message(build::LONG_START_CODE_TYPE + m % 5, unit, codec));
    }
    return behind_messages(codec, messages, main_au);
}

} // namespace

std::vector<bench_frame> make_frames(const std::string &dir) {
    std::vector<bench_frame> frames;
    for (const codec_id codec : tool::CODECS) {
        const std::string c = tool::codec_name(codec);
        const bytes p1080 = read_au(dir, c + "_1080p_P"), i1080 = read_au(dir, c + "_1080p_I");
        const bytes p360 = read_au(dir, c + "_360p_P"), i360 = read_au(dir, c + "_360p_I");
        const bytes i720 = read_au(dir, c + "_720p_I");
        const bytes i2160 = read_au(dir, c + "_2160p_I");
        const std::pair<const char *, bytes> cases[] = {
            {"1080p_P", muxed(codec, p1080, p360)}, {"1080p_I", muxed(codec, i1080, i360)},
            {"1080p_720p", muxed(codec, i1080, i720)}, {"2160p_I", muxed(codec, i2160, i360)},
            {"no_sei", p1080},                         {"no_sei_4k", i2160},
            {"worst", worst_case(codec, p1080)},    {"dense", dense_case(codec, p360)}};
        for (const auto &[name, data] : cases) frames.push_back(padded(codec, name, data));
    }
    return frames;
}

bench_frame make_large_frame(const std::string &dir, const large_size &size) {
    const bytes i2160 = read_au(dir, "h264_2160p_I");
    bytes frame = muxed(codec_id::h264, {}, read_au(dir, "h264_360p_I"));
    while (frame.size() < size.bytes) {
        // The last copy is cut to fit, possibly inside a NAL unit. read_au never returns an empty
        // picture, so every round adds bytes and the loop ends. The leading SEI units are not cut,
        // so size.bytes has to exceed their length.
        const std::size_t take = std::min(i2160.size(), size.bytes - frame.size());
        frame.insert(frame.end(), i2160.begin(), i2160.begin() + static_cast<long>(take));
    }
    return padded(codec_id::h264, size.name, std::move(frame));
}

bench_stream make_stream(const std::string &dir, const std::string &name) {
    const bytes stream = read_fixture(dir, "h264_" + name + ".264");
    const bytes i360 = read_au(dir, "h264_360p_I");
    bench_stream s{name, {}, 0, 0};
    for (const bytes &au : sorvel::tool::split_access_units(stream.data(), stream.size(), codec_id::h264)) {
        s.frames.push_back(padded(codec_id::h264, name, muxed(codec_id::h264, au, i360)));
        // Both figures use the size without padding, so they count only bytes a parser is given.
        s.total += s.frames.back().size;
        s.longest = std::max(s.longest, s.frames.back().size);
    }
    return s;
}

} // namespace sorvel::bench
