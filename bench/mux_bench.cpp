// The write side's cost per access unit against the floor, one memcpy of
// the access unit it writes: mux/<codec>/<case> times sorvel_mux_process on
// the main access unit, embedded access unit and description the
// benchmark's frames carry (split out once with libSorvel), warm; its
// counters give the memcpy time of the same output and the ratio.
//
// Usage: sorvel_mux_bench FIXTURE_DIR [google benchmark flags]
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "frames.h"
#include "sorvel.h"
#include "sorvel_mux.h"

namespace {

using sorvel::bench::bench_frame;
using bytes = std::vector<std::uint8_t>;

struct mux_input {
    std::uint8_t codec;
    std::string name;
    bytes main, embedded;
    sorvel_mux_desc desc{};
    std::vector<std::array<std::int32_t, 6>> rows;
};

mux_input split_back(const bench_frame &f) {
    static sorvel_out out;
    sorvel_parser *p = sorvel_parse_open();
    mux_input in;
    in.codec = sorvel::tool::codec_value(f.codec);
    in.name = std::string(sorvel::tool::codec_name(f.codec)) + "/" + f.case_name;
    const sorvel_frame fr{in.codec, f.data.data(), static_cast<std::int32_t>(f.size)};
    if (sorvel_parse_process(p, &fr, &out) == SORVEL_OK) {
        const auto *m = out.frame_buf_mix[SORVEL_SLOT_MAIN];
        in.main.assign(m, m + out.frame_len[SORVEL_SLOT_MAIN]);
        const auto *e = out.frame_buf_mix[SORVEL_SLOT_EMBEDDED];
        in.embedded.assign(e, e + out.frame_len[SORVEL_SLOT_EMBEDDED]);
        const int n = out.desc_count[SORVEL_SLOT_EMBEDDED];
        for (int r = 0; r < n; ++r) {
            std::array<std::int32_t, 6> row{};
            for (int c = 0; c < 6; ++c) row[c] = out.desc_table[SORVEL_SLOT_EMBEDDED][r][c];
            in.rows.push_back(row);
        }
        in.desc = {out.channel_num, out.desc_ext[SORVEL_SLOT_EMBEDDED], out.desc_param[SORVEL_SLOT_EMBEDDED], n,
                   nullptr};
    }
    sorvel_parse_close(p);
    return in;
}

void bm_mux(benchmark::State &state, const mux_input *in) {
    sorvel_mux_options o{};
    o.codec = in->codec;
    sorvel_muxer *m = nullptr;
    if (sorvel_mux_open(&o, &m) != SORVEL_MUX_OK) {
        state.SkipWithError("sorvel_mux_open failed");
        return;
    }
    sorvel_mux_desc d = in->desc;
    d.rows = reinterpret_cast<const std::int32_t(*)[6]>(in->rows.data());
    const sorvel_mux_au main{in->main.data(), in->main.size()};
    const sorvel_mux_au emb{in->embedded.data(), in->embedded.size()};
    sorvel_mux_result r{};
    sorvel_mux_process(m, &main, &emb, &d, &r); // warm: the buffer grows once
    const std::size_t out_size = r.size;
    for (auto _ : state) {
        sorvel_mux_process(m, &main, &emb, &d, &r);
        benchmark::DoNotOptimize(r.data);
        benchmark::ClobberMemory();
    }
    // The floor, as many times: one copy of the access unit written.
    std::vector<std::uint8_t> src(r.data, r.data + out_size), dst(out_size);
    const auto t0 = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        std::memcpy(dst.data(), src.data(), out_size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const double copy_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(state.iterations());
    sorvel_mux_close(m);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out_size));
    state.counters["out_bytes"] = static_cast<double>(out_size);
    state.counters["memcpy_ns"] = copy_ns;
    state.counters["mux_ns"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FIXTURE_DIR [benchmark flags]\n", argv[0]);
        return 2;
    }
    static std::vector<mux_input> inputs;
    for (const bench_frame &f : sorvel::bench::make_frames(argv[1])) inputs.push_back(split_back(f));
    for (const mux_input &in : inputs) benchmark::RegisterBenchmark(("mux/" + in.name).c_str(), bm_mux, &in);
    // The fixture directory is no flag of the benchmark library's.
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
