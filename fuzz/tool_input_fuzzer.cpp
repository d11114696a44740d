// The command-line tool's input side: the access-unit reader on arbitrary
// streams fed in arbitrary chunks, and the description line parser on
// arbitrary lines.
//
//   byte 0   bit 0: 0 reader, 1 description lines; bit 1: codec
//   byte 1   reader: chunk sizes cycle through 1 + (byte1 * k) % 997
//   byte 2   reader: access-unit limit, 64 * (byte2 + 1) bytes, when bit 2
//            of byte 0 is set
//   rest     the stream, or lines split at '\n'
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "annexb_reader.h"
#include "check.h"
#include "desc_jsonl.h"
#include "order_timer.h"
#include "sei_builder.h"
#include "sorvel.h"

namespace {

using sorvel::tool::bytes;
using sorvel::tool::codec_id;

FUZZ_UNTRACED bool at_start_code(const bytes &au) {
    std::size_t z = 0;
    while (z < au.size() && au[z] == 0) ++z;
    return z >= 2 && z < au.size() && au[z] == 1;
}

void check_units(const std::uint8_t *d, std::size_t n) {
    const auto units = sorvel::tool::find_nal_units(d, n);
    std::size_t prev_end = 0;
    for (const auto &u : units) {
        FUZZ_CHECK(u.start >= prev_end);
        FUZZ_CHECK(u.start_code_len() >= 3 && d[u.header - 1] == 1 && d[u.start] == 0 && d[u.start + 1] == 0);
        FUZZ_CHECK(u.header <= u.end && u.end <= n);
        prev_end = u.end;
    }
    if (!units.empty()) FUZZ_CHECK(units.back().end == n);
}

// A stop part way: only access units the whole stream gives, never the one
// the stop cut.
void check_stop(codec_id codec, std::uint8_t cut_seed, const std::uint8_t *d, std::size_t n,
                const std::vector<bytes> &expected) {
    const std::size_t cut = n == 0 ? 0 : (n * cut_seed) / 255;
    sorvel::tool::au_splitter stopped(codec);
    stopped.feed(d, cut);
    const std::size_t ready = stopped.ready();
    stopped.stop();
    std::vector<bytes> got;
    bytes au;
    while (stopped.next(au)) got.push_back(au);
    FUZZ_CHECK(got.size() >= ready);
    FUZZ_CHECK(got.size() < expected.size() || got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == expected[i]);
}

void check_reader(codec_id codec, std::uint8_t chunk_seed, std::size_t limit, const std::uint8_t *d, std::size_t n) {
    check_units(d, n);

    // Whole buffer in one go, no limit: the model for the streamed runs.
    sorvel::tool::au_splitter whole(codec);
    whole.feed(d, n);
    whole.finish();
    std::vector<bytes> expected;
    bytes au;
    while (whole.next(au)) expected.push_back(au);

    std::size_t total = 0;
    for (const auto &a : expected) {
        FUZZ_CHECK(at_start_code(a));
        total += a.size();
    }
    if (whole.saw_start_code()) {
        // Nothing is lost: leading bytes plus access units make the input.
        FUZZ_CHECK(whole.leading_bytes() + total == n);
        std::size_t at = static_cast<std::size_t>(whole.leading_bytes());
        for (const auto &a : expected) {
            FUZZ_CHECK(std::memcmp(a.data(), d + at, a.size()) == 0);
            at += a.size();
        }
    } else {
        FUZZ_CHECK(expected.empty());
        FUZZ_CHECK(whole.leading_bytes() <= n);
    }

    // Order counts and reorder depths read from any bytes: every unit comes
    // out of the embedded timer once, in decode order.
    sorvel::tool::order_timer<std::size_t> timer(codec);
    std::size_t next_out = 0;
    const auto emitted = [&](std::size_t i, std::int64_t, std::int64_t, std::int64_t duration) {
        FUZZ_CHECK(i == next_out++);
        FUZZ_CHECK(duration == 40);
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        timer.push(i, expected[i].data(), expected[i].size(), static_cast<std::int64_t>(i) * 40, 40, emitted);
    }
    timer.finish(emitted);
    FUZZ_CHECK(next_out == expected.size() && timer.waiting() == 0);

    // The same input in chunks, taking access units as they become ready.
    sorvel::tool::au_splitter streamed(codec, limit);
    std::vector<bytes> got;
    std::size_t p = 0;
    for (std::size_t k = 1; p < n; ++k) {
        const std::size_t step = std::min<std::size_t>(n - p, 1 + (chunk_seed * k) % 997);
        streamed.feed(d + p, step);
        p += step;
        while (streamed.next(au)) got.push_back(au);
    }
    streamed.finish();
    while (streamed.next(au)) got.push_back(au);

    if (streamed.error() == sorvel::tool::au_splitter::fault::none) {
        check_stop(codec, chunk_seed, d, n, expected);
        FUZZ_CHECK(got.size() == expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == expected[i]);
        FUZZ_CHECK(streamed.leading_bytes() == whole.leading_bytes());
        FUZZ_CHECK(streamed.ends_mid_unit() == whole.ends_mid_unit());
        FUZZ_CHECK(streamed.saw_start_code() == whole.saw_start_code());
    } else {
        // Cut off near the limit: what came before is the same. The limit
        // is checked on the open access unit together with the unit being
        // read, which may still open the next one, and the zeros behind it,
        // which may still be the start code of the one after: two
        // neighbours and that start code's zeros over the limit are enough.
        FUZZ_CHECK(got.size() <= expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == expected[i]);
        const auto zeros = [](const bytes &a) {
            std::size_t z = 0;
            while (z < a.size() && a[z] == 0) ++z;
            return z;
        };
        bool over = false;
        for (std::size_t i = got.size(); i < expected.size(); ++i) {
            const std::size_t next = i + 1 < expected.size() ? expected[i + 1].size() : 0;
            const std::size_t after = i + 2 < expected.size() ? zeros(expected[i + 2]) : 0;
            over = over || expected[i].size() + next + after > limit;
        }
        FUZZ_CHECK(over);
    }
}

bool same(const sorvel::builder::description &a, const sorvel::builder::description &b) {
    if (a.channel_num != b.channel_num || a.desc_ext != b.desc_ext || a.desc_param != b.desc_param) return false;
    if (a.rows.size() != b.rows.size()) return false;
    const std::size_t cols = a.desc_ext != 0 ? 6 : 4;
    for (std::size_t r = 0; r < a.rows.size(); ++r)
        for (std::size_t c = 0; c < cols; ++c)
            if (a.rows[r][c] != b.rows[r][c]) return false;
    return true;
}

void check_line(codec_id codec, std::string_view line, sorvel_parser *parser, sorvel_out &out) {
    sorvel::tool::desc_record rec;
    std::string error;
    if (!sorvel::tool::parse_desc_line(line, rec, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(rec.desc.rows.size() <= 255);

    // Formatting and parsing again give the same record and the same text.
    const std::string text = sorvel::tool::format_desc_line(rec);
    sorvel::tool::desc_record again;
    FUZZ_CHECK(sorvel::tool::parse_desc_line(text, again, error));
    FUZZ_CHECK(again.frame == rec.frame && same(again.desc, rec.desc));
    FUZZ_CHECK(again.pts.has_value() == rec.pts.has_value() && again.dts.has_value() == rec.dts.has_value());
    FUZZ_CHECK(sorvel::tool::format_desc_line(again) == text);

    // Coded into a frame and read back by the library, it comes out whole.
    bytes frame;
    sorvel::builder::append_unit(frame,
                                 sorvel::builder::sei_unit(codec, {sorvel::builder::description_message(rec.desc)}));
    sorvel::builder::append_unit(frame, codec == codec_id::h264 ? bytes{0x65, 0x88} : bytes{0x26, 0x01, 0xAF});
    const sorvel_frame f{sorvel::tool::codec_value(codec), frame.data(), static_cast<std::int32_t>(frame.size())};
    FUZZ_CHECK(sorvel_parse_process(parser, &f, &out) == SORVEL_OK);
    sorvel::builder::description back;
    const bool found = sorvel::tool::desc_from_out(out, back);
    FUZZ_CHECK(found == sorvel::tool::desc_is_visible(rec.desc));
    if (found) FUZZ_CHECK(same(back, rec.desc));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    const codec_id codec = sorvel::tool::CODECS[(data[0] >> 1) & 1];
    const std::uint8_t *body = data + 3;
    const std::size_t n = size - 3;
    if ((data[0] & 1) == 0) {
        const std::size_t limit =
            (data[0] & 4) != 0 ? 64 * (std::size_t{data[2]} + 1) : sorvel::tool::au_splitter::DEFAULT_MAX_AU;
        check_reader(codec, data[1], limit, body, n);
        // The codec check never takes both sides at once.
        FUZZ_CHECK(!(sorvel::tool::headers_suggest_other_codec(body, n, codec) &&
                     sorvel::tool::headers_suggest_other_codec(body, n, sorvel::tool::other_codec(codec))));
        // A codec told from the data is one whose rules its headers keep.
        if (const auto told = sorvel::tool::detect_codec(body, n)) {
            FUZZ_CHECK(sorvel::tool::headers_suggest_other_codec(body, n, sorvel::tool::other_codec(*told)));
        }
        return 0;
    }
    sorvel_parser *parser = sorvel_parse_open();
    FUZZ_CHECK(parser != nullptr);
    auto out = std::make_unique<sorvel_out>();
    std::string_view text(reinterpret_cast<const char *>(body), n);
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        check_line(codec, text.substr(0, eol), parser, *out);
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    sorvel_parse_close(parser);
    return 0;
}
