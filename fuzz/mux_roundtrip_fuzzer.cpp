// libSorvelMux on any input: byte 0 picks the codec, the aud mode, the start
// code length and whether a description goes along; bytes 1 and 2 the
// main access unit's length; the rest is the embedded access unit, and the
// description's rows come from its first bytes. Whatever the bytes, the
// call returns a listed code; an access unit written parses, and its
// embedded stream is the input's as the parser gives units back, whenever
// the main access unit carries nothing of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "annexb_reader.h"
#include "check.h"
#include "sei_builder.h"
#include "sorvel.h"
#include "sorvel_mux.h"

namespace {

using sorvel::tool::codec_id;
using bytes = std::vector<std::uint8_t>;

// Standard escapes, trailing zeros gone, 00 00 00 01 where type 255 cannot
// keep a unit's start code.
bytes expected_embedded(codec_id codec, const std::uint8_t *emb, std::size_t size) {
    const int h = sorvel::tool::nal_header_len(codec);
    bytes out;
    for (const sorvel::tool::nal_unit &u : sorvel::tool::find_nal_units(emb, size)) {
        std::size_t end = u.end;
        while (end > u.header + static_cast<std::size_t>(h) && emb[end - 1] == 0) --end;
        const std::size_t n = end - u.header;
        int sc = 4;
        if (n > static_cast<std::size_t>(h)) {
            const std::size_t implied = (emb[u.header + h] & 0x80) != 0 ? 4 : 3;
            if (implied == u.start_code_len()) sc = static_cast<int>(implied);
        }
        const bytes raw = sorvel::builder::unescape(emb + u.header, n, h);
        sorvel::builder::append_unit(out, sorvel::builder::escape(raw.data(), raw.size(), h), sc);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t pick = data[0];
    const codec_id codec = (pick & 1) != 0 ? codec_id::h265 : codec_id::h264;
    sorvel_mux_options o{};
    o.codec = sorvel::tool::codec_value(codec);
    o.aud = static_cast<std::uint8_t>((pick >> 1) % 3);
    o.start_code_len = (pick & 8) != 0 ? 3 : 4;
    o.flags = (pick & 16) != 0 ? SORVEL_MUX_FLAG_NO_SLICE_OK : 0;
    const std::size_t main_len = std::min<std::size_t>(size - 3, (std::size_t{data[1]} << 8) | data[2]);
    const std::uint8_t *main = data + 3;
    const std::uint8_t *emb = main + main_len;
    const std::size_t emb_len = size - 3 - main_len;

    std::int32_t rows[SORVEL_MUX_DESC_MAX_ROWS][SORVEL_MUX_DESC_COLS] = {};
    const int row_count = (pick & 32) != 0 ? static_cast<int>(emb_len % 7) : 0;
    for (int r = 0; r < row_count; ++r)
        for (int c = 0; c < SORVEL_MUX_DESC_COLS; ++c)
            rows[r][c] = static_cast<std::int32_t>(r * 6 + c < static_cast<int>(emb_len) ? emb[r * 6 + c] : c);
    const sorvel_mux_desc desc{1, static_cast<std::uint8_t>((pick >> 6) & 1), pick, row_count, rows};

    sorvel_muxer *m = nullptr;
    FUZZ_CHECK(sorvel_mux_open(&o, &m) == SORVEL_MUX_OK);
    const sorvel_mux_au main_au{main, main_len};
    const sorvel_mux_au emb_au{emb, emb_len};
    sorvel_mux_result r{};
    const std::int32_t st = sorvel_mux_process(m, &main_au, &emb_au, (pick & 32) != 0 ? &desc : nullptr, &r);
    FUZZ_CHECK(st == SORVEL_MUX_OK || st == SORVEL_MUX_ERR_NO_SLICE || st == SORVEL_MUX_ERR_NO_START_CODE);
    if (st == SORVEL_MUX_OK) {
        FUZZ_CHECK(r.size == r.delimiter_size + r.carriage_size + main_len);
        const bool carriage = r.carriage_size > 0;
        if (carriage && r.carried_before == 0) {
            static sorvel_out out;
            const std::unique_ptr<sorvel_parser, decltype(&sorvel_parse_close)> p(sorvel_parse_open(),
                                                                                   sorvel_parse_close);
            FUZZ_CHECK(p != nullptr);
            const sorvel_frame f{o.codec, r.data, static_cast<std::int32_t>(r.size)};
            FUZZ_CHECK(sorvel_parse_process(p.get(), &f, &out) == SORVEL_OK);
            const bytes want = expected_embedded(codec, emb, emb_len);
            const bytes got(out.frame_buf_mix[SORVEL_SLOT_EMBEDDED],
                            out.frame_buf_mix[SORVEL_SLOT_EMBEDDED] + out.frame_len[SORVEL_SLOT_EMBEDDED]);
            FUZZ_CHECK(got == want);
            FUZZ_CHECK(out.desc_count[SORVEL_SLOT_EMBEDDED] == ((pick & 32) != 0 ? row_count : 0));
        }
    }
    FUZZ_CHECK(sorvel_mux_close(m) == SORVEL_MUX_OK);
    return 0;
}
