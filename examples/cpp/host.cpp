// Prints the description that travels with each access unit of an Annex B
// file, and writes the embedded stream.
//
//     sorvel-host-cpp h264|h265 IN EMBEDDED_OUT
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sorvel.h>

namespace {

using parser_ptr = std::unique_ptr<sorvel_parser, decltype(&sorvel_parse_close)>;

// Where the next access unit begins once one holds a slice: at the first
// unit after its last slice that may open one (parameter set, delimiter,
// prefix SEI), in H.264 only if a first slice of a picture follows (such units
// may also sit between the slices of one picture), else at a first slice.
// H.264 slice extensions (20, 21) and H.265 units above layer 0 belong to the
// picture they follow. Zeros ahead of a start code belong to it.
std::size_t next_access_unit(const std::vector<std::uint8_t> &s, std::size_t from, int codec) {
    bool seen_slice = false;
    std::size_t opener = 0; // 0: none yet
    for (std::size_t i = from + 2; i + 1 < s.size(); ++i) {
        if (s[i] != 1 || s[i - 1] != 0 || s[i - 2] != 0) continue;
        std::size_t start = i - 2;
        while (start > from && s[start - 1] == 0) --start;
        const std::uint8_t *h = &s[i + 1];
        const std::size_t left = s.size() - i - 1;
        bool slice, first, opens;
        if (codec == SORVEL_CODEC_H264) {
            const int t = h[0] & 0x1F;
            slice = (t >= 1 && t <= 5) || t == 20 || t == 21;
            first = t >= 1 && t <= 5 && left > 1 && (h[1] & 0x80);
            opens = (t >= 6 && t <= 9) || (t >= 14 && t <= 18);
        } else {
            const int t = (h[0] >> 1) & 0x3F;
            const bool base = (h[0] & 1) == 0 && (left < 2 || (h[1] >> 3) == 0);
            slice = t <= 31;
            first = slice && base && left > 2 && (h[2] & 0x80);
            opens = !slice && base && ((t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55));
        }
        if (slice) {
            if (seen_slice && first) return opener != 0 ? opener : start;
            seen_slice = true;
            opener = 0;
        } else if (opens && seen_slice && opener == 0) {
            if (codec == SORVEL_CODEC_H265) return start;
            opener = start;
        }
    }
    return opener != 0 ? opener : s.size();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " h264|h265 IN EMBEDDED_OUT\n";
        return 2;
    }
    const int codec = std::string(argv[1]) == "h265" ? SORVEL_CODEC_H265 : SORVEL_CODEC_H264;
    std::ifstream in(argv[2], std::ios::binary);
    std::ofstream embedded(argv[3], std::ios::binary);
    if (!in || !embedded) {
        std::cerr << "cannot open " << (in ? argv[3] : argv[2]) << "\n";
        return 1;
    }
    const std::vector<std::uint8_t> data(std::istreambuf_iterator<char>(in), {});

    // snippet: cpp
    parser_ptr parser(sorvel_parse_open(), &sorvel_parse_close);
    if (!parser) return 1;
    auto out = std::make_unique<sorvel_out>(); // about 96 KiB
    int frame_no = 0;
    for (std::size_t pos = 0; pos < data.size(); ++frame_no) {
        const std::size_t end = next_access_unit(data, pos, codec);
        const sorvel_frame frame{static_cast<std::uint8_t>(codec), data.data() + pos,
                                 static_cast<std::int32_t>(end - pos)};
        pos = end;
        const std::int32_t rc = sorvel_parse_process(parser.get(), &frame, out.get());
        if (rc != SORVEL_OK) {
            std::cout << "frame " << frame_no << ": error " << rc << std::endl;
            continue;
        }
        const int e = SORVEL_SLOT_EMBEDDED;
        embedded.write(reinterpret_cast<const char *>(out->frame_buf_mix[e]), out->frame_len[e]);
        std::cout << "frame " << frame_no << ": channels " << int(out->channel_num) << ", form "
                  << int(out->desc_ext[e]) << ", parameter " << int(out->desc_param[e]) << ", rows "
                  << int(out->desc_count[e]) << "\n";
        for (int r = 0; r < out->desc_count[e]; ++r) {
            std::cout << " ";
            for (const std::int32_t v : out->desc_table[e][r]) std::cout << " " << v;
            std::cout << "\n";
        }
    }
    // end snippet
    embedded.close();
    return embedded.fail() ? 1 : 0;
}
