// Attaches a description to every access unit of an Annex B file with
// libSorvelMux (one row: the frame number and the access unit's size), then
// reads the output back with libSorvel and checks every row.
//
//     sorvel-mux-cpp h264|h265 IN OUT
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sorvel.h>
#include <sorvel_mux.h>

extern "C" {
#include "../c/access_units.h"
}

namespace {
using muxer_ptr = std::unique_ptr<sorvel_muxer, decltype(&sorvel_mux_close)>;
using parser_ptr = std::unique_ptr<sorvel_parser, decltype(&sorvel_parse_close)>;
} // namespace

// Sends each access unit through the muxer and straight back through the parser, with one instance
// of each kept for the whole run. A failed mux call ends the program at once, while a description
// that does not read back only leaves checked behind frames, so the rest of the file is still
// written.
int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " h264|h265 IN OUT\n";
        return 2;
    }
    const int codec = std::string(argv[1]) == "h265" ? SORVEL_CODEC_H265 : SORVEL_CODEC_H264;
    std::ifstream in(argv[2], std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(argv[3], std::ios::binary);

    sorvel_mux_options options{};
    options.codec = static_cast<std::uint8_t>(codec);
    options.aud = SORVEL_MUX_AUD_ALWAYS;
    sorvel_muxer *raw = nullptr;
    if (sorvel_mux_open(&options, &raw) != SORVEL_MUX_OK) return 1;
    const muxer_ptr muxer(raw, sorvel_mux_close);
    const parser_ptr parser(sorvel_parse_open(), sorvel_parse_close);
    // Static storage keeps this large record off the stack.
    static sorvel_out back; // about 96 KiB
    int frames = 0, checked = 0;
    for (std::size_t pos = 0; pos < data.size(); ++frames) {
        const auto len = static_cast<std::size_t>(
            next_access_unit(data.data() + pos, static_cast<long>(data.size() - pos), codec));
        // Both values are cut to 16 bits: frame 65537 is stored as 1, and a length of 70000 as
        // 4464. The check below compares with this cut row, not with the full numbers.
        const std::int32_t row[1][SORVEL_MUX_DESC_COLS] = {{frames & 0xFFFF, static_cast<std::int32_t>(len & 0xFFFF), 0, 0, 0, 0}};
        const sorvel_mux_desc desc{1, 0, 7, 1, row};
        const sorvel_mux_au au{data.data() + pos, len};
        sorvel_mux_result r{};
        if (sorvel_mux_process(muxer.get(), &au, nullptr, &desc, &r) != SORVEL_MUX_OK) return 1;
        out.write(reinterpret_cast<const char *>(r.data), static_cast<std::streamsize>(r.size));
        const sorvel_frame f{static_cast<std::uint8_t>(codec), r.data, static_cast<std::int32_t>(r.size)};
        // The parse result comes first so that back is read only after a successful call; 7 is the
        // parameter set in desc above.
        if (sorvel_parse_process(parser.get(), &f, &back) == SORVEL_OK && back.desc_count[SORVEL_SLOT_EMBEDDED] == 1 &&
            back.desc_param[SORVEL_SLOT_EMBEDDED] == 7 && back.desc_table[SORVEL_SLOT_EMBEDDED][0][0] == row[0][0] &&
            back.desc_table[SORVEL_SLOT_EMBEDDED][0][1] == row[0][1]) {
            ++checked;
        }
        // Advances by the input unit's length, since r.size measures the muxed output.
        pos += len;
    }
    std::cout << frames << " access units, " << checked << " descriptions read back\n";
    return checked == frames && out.good() ? 0 : 1;
}
