// What the native library makes of a stream, in the record format
// web/tests/vectors.mjs builds from the WebAssembly library: per access unit
// its bytes, the return code, the messages, both streams and the
// description. Usage: sorvel_web_vectors h264|h265 cut|whole IN OUT
// (`whole`: the file is one access unit, as the JSON cases give it).
// `sorvel_web_vectors h264|h265 time IN ROUNDS` prints the split rate
// instead, for the comparison with web/tests/bench.mjs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "annexb_reader.h"
#include "codec.h"
#include "sorvel.h"

namespace {

using bytes = std::vector<std::uint8_t>;

void put_u32(bytes &out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
void put_block(bytes &out, const std::uint8_t *data, std::size_t n) {
    put_u32(out, static_cast<std::uint32_t>(n));
    out.insert(out.end(), data, data + n);
}

// The library prints to standard output; the record keeps what one call
// printed, so standard output goes to a scratch file for the call.
std::string call(sorvel_parser *p, sorvel_frame &f, sorvel_out &out, int &code) {
    std::fflush(stdout);
    std::FILE *tmp = std::tmpfile();
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(tmp), STDOUT_FILENO);
    code = sorvel_parse_process(p, &f, &out);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(tmp);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s h264|h265 cut|whole IN OUT\n", argv[0]);
        return 2;
    }
    const auto codec = sorvel::tool::codec_from_name(argv[1]);
    const std::string mode = argv[2];
    if (!codec || (mode != "cut" && mode != "whole" && mode != "time")) return 2;
    std::ifstream in(argv[3], std::ios::binary);
    const bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<bytes> aus;
    if (mode == "whole") aus.push_back(data);
    else aus = sorvel::tool::split_access_units(data.data(), data.size(), *codec);

    sorvel_parser *p = sorvel_parse_open();
    if (p == nullptr) return 1;
    auto *out = new sorvel_out;
    if (mode == "time") {
        const long rounds = std::strtol(argv[4], nullptr, 10);
        std::size_t total = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (long r = 0; r < rounds; ++r) {
            for (const bytes &au : aus) {
                sorvel_frame f{sorvel::tool::codec_value(*codec), au.data(), static_cast<std::int32_t>(au.size())};
                if (sorvel_parse_process(p, &f, out) == SORVEL_OK) total += au.size();
            }
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%zu access units x %ld: %.1f MB/s, %.2f us per access unit\n", aus.size(), rounds,
                    static_cast<double>(total) / s / 1e6, s * 1e6 / static_cast<double>(aus.size() * rounds));
        delete out;
        sorvel_parse_close(p);
        return 0;
    }
    bytes rec;
    for (const bytes &au : aus) {
        sorvel_frame f{sorvel::tool::codec_value(*codec), au.data(), static_cast<std::int32_t>(au.size())};
        int code = 0;
        const std::string messages = call(p, f, *out, code);
        put_block(rec, au.data(), au.size());
        put_u32(rec, static_cast<std::uint32_t>(code));
        put_block(rec, reinterpret_cast<const std::uint8_t *>(messages.data()), messages.size());
        if (code != SORVEL_OK) continue;
        put_block(rec, out->frame_buf_mix[SORVEL_SLOT_MAIN], static_cast<std::size_t>(out->frame_len[SORVEL_SLOT_MAIN]));
        const bool emb = out->frame_valid[SORVEL_SLOT_EMBEDDED] != 0;
        put_block(rec, out->frame_buf_mix[SORVEL_SLOT_EMBEDDED],
                  emb ? static_cast<std::size_t>(out->frame_len[SORVEL_SLOT_EMBEDDED]) : 0);
        const int e = SORVEL_SLOT_EMBEDDED;
        const std::uint8_t count = out->desc_count[e];
        for (std::uint8_t b : {out->frame_valid[SORVEL_SLOT_MAIN], out->frame_valid[e], out->channel_num,
                               out->desc_ext[e], out->desc_param[e], count})
            rec.push_back(b);
        for (int r = 0; r < count; ++r)
            for (int c = 0; c < SORVEL_DESC_COLS; ++c) put_u32(rec, static_cast<std::uint32_t>(out->desc_table[e][r][c]));
    }
    delete out;
    sorvel_parse_close(p);
    std::ofstream o(argv[4], std::ios::binary);
    o.write(reinterpret_cast<const char *>(rec.data()), static_cast<std::streamsize>(rec.size()));
    return o ? 0 : 1;
}
