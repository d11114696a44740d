// Per-frame cost of the library side by side with the floor (one copy of
// the frame plus one record write), the byte-by-byte reference and the
// peers, all in one run. Names: <what>/<codec>/<case>; threaded runs:
// threads/<what>/<codec>/<case>/threads:N.
//
// Usage: sorvel_bench FIXTURE_DIR [google benchmark flags]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "frames.h"
#include "library_output.h"
#include "peers.h"
#include "reference_model.h"
#include "sorvel.h"

namespace {

using sorvel::bench::bench_frame;
using sorvel::tool::codec_id;
using sorvel::tool::codec_name;
using sorvel::tool::codec_value;

void set_counters(benchmark::State &state, const bench_frame &f) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.size));
    state.counters["frame_bytes"] = benchmark::Counter(static_cast<double>(f.size), benchmark::Counter::kAvgThreads);
}

void run_library(benchmark::State &state, const bench_frame *f) {
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    const sorvel_frame frame{codec_value(f->codec), f->data.data(), static_cast<std::int32_t>(f->size)};
    for (auto _ : state) {
        const std::int32_t rc = sorvel_parse_process(parser, &frame, out.get());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    const double embedded = out->frame_len[SORVEL_SLOT_EMBEDDED];
    sorvel_parse_close(parser);
    set_counters(state, *f);
    state.counters["embedded_bytes"] = benchmark::Counter(embedded, benchmark::Counter::kAvgThreads);
}

void run_floor(benchmark::State &state, const bench_frame *f) {
    std::vector<std::uint8_t> copy(std::max<std::size_t>(f->size, MAXMIXSIZE));
    auto out = std::make_unique<sorvel_out>();
    for (auto _ : state) {
        std::memcpy(copy.data(), f->data.data(), f->size);
        std::memset(out.get(), 0, sizeof(sorvel_out));
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    set_counters(state, *f);
}

void run_reference(benchmark::State &state, const bench_frame *f) {
    for (auto _ : state) {
        auto r = sorvel::reference::process(codec_value(f->codec), f->data.data(), static_cast<std::int32_t>(f->size));
        benchmark::DoNotOptimize(r);
    }
    set_counters(state, *f);
}

void run_gstreamer(benchmark::State &state, const bench_frame *f) {
    sorvel::bench::gst_h264_peer peer(f->size);
    auto out = std::make_unique<sorvel_out>();
    for (auto _ : state) {
        const int rc = peer.process(f->data.data(), f->size, out.get());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    set_counters(state, *f);
}

void run_ffmpeg(benchmark::State &state, const bench_frame *f) {
    sorvel::bench::ffmpeg_filter_peer peer(f->codec, f->data.data(), f->size);
    for (auto _ : state) {
        const long n = peer.process();
        if (n < 0) {
            state.SkipWithError("filter_units failed");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    set_counters(state, *f);
}

// The library must deliver what the reference delivers, field for field,
// and the GStreamer path the same streams and description, or the
// comparison means nothing: checked once per frame before anything is timed.
bool outputs_agree(const bench_frame &f) {
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    const sorvel_frame frame{codec_value(f.codec), f.data.data(), static_cast<std::int32_t>(f.size)};
    const bool ok_lib = sorvel_parse_process(parser, &frame, out.get()) == 0;
    const auto ref = sorvel::reference::process(codec_value(f.codec), f.data.data(), static_cast<std::int32_t>(f.size));
    bool ok = ok_lib && ref.code == 0 &&
              std::equal(ref.main_stream.begin(), ref.main_stream.end(), out->frame_buf_mix[0],
                         out->frame_buf_mix[0] + out->frame_len[0]) &&
              ref.main_stream.size() == static_cast<std::size_t>(out->frame_len[0]) &&
              ref.embedded_stream.size() == static_cast<std::size_t>(out->frame_len[1]) &&
              std::equal(ref.embedded_stream.begin(), ref.embedded_stream.end(), out->frame_buf_mix[1]) &&
              std::memcmp(&out->frame_len, &ref.record.frame_len, sizeof(sorvel_out) - offsetof(sorvel_out, frame_len)) == 0;
    if (ok && f.codec == codec_id::h264) {
        sorvel::bench::gst_h264_peer peer(f.size);
        auto gst_out = std::make_unique<sorvel_out>();
        ok = peer.process(f.data.data(), f.size, gst_out.get()) == 0 &&
             peer.embedded_len() == static_cast<std::size_t>(out->frame_len[1]) &&
             std::memcmp(peer.embedded_stream().data(), out->frame_buf_mix[1], peer.embedded_len()) == 0 &&
             peer.main_len() == static_cast<std::size_t>(out->frame_len[0]) &&
             gst_out->desc_count[1] == out->desc_count[1] &&
             std::memcmp(gst_out->desc_table[1], out->desc_table[1], sizeof out->desc_table[1]) == 0;
        if (!ok) std::fprintf(stderr, "GStreamer path differs on %s/%s\n", codec_name(f.codec), f.case_name.c_str());
    }
    sorvel_parse_close(parser);
    if (!ok) std::fprintf(stderr, "outputs differ on %s/%s\n", codec_name(f.codec), f.case_name.c_str());
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fputs("usage: sorvel_bench FIXTURE_DIR [benchmark flags]\n", stderr);
        return 2;
    }
    static const std::vector<bench_frame> frames = sorvel::bench::make_frames(argv[1]);
    // The library prints its warnings (the 4K case grows its buffers on every
    // call) to stdout; keep them out of the results on the console.
    static sorvel::tool::library_output discarded(sorvel::tool::library_output::mode::discard);
    if (!discarded.ok()) return 1;
    for (const bench_frame &f : frames)
        if (!outputs_agree(f)) return 1;

    for (const bench_frame &f : frames) {
        const std::string tail = "/" + std::string(codec_name(f.codec)) + "/" + f.case_name;
        benchmark::RegisterBenchmark(("floor" + tail).c_str(), run_floor, &f);
        benchmark::RegisterBenchmark(("library" + tail).c_str(), run_library, &f);
        benchmark::RegisterBenchmark(("reference" + tail).c_str(), run_reference, &f);
        if (f.codec == codec_id::h264) benchmark::RegisterBenchmark(("gstreamer" + tail).c_str(), run_gstreamer, &f);
        benchmark::RegisterBenchmark(("ffmpeg_filter_units" + tail).c_str(), run_ffmpeg, &f);
    }

    // N instances on N threads, one each: the scaling curve up to the cores.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int n = 1; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(cores);
    for (const bench_frame &f : frames) {
        if (f.codec != codec_id::h264 || f.case_name != "1080p_I") continue;
        for (const char *what : {"library", "floor"}) {
            auto *b = benchmark::RegisterBenchmark(
                ("threads/" + std::string(what) + "/" + codec_name(f.codec) + "/" + f.case_name).c_str(),
                what[0] == 'l' ? run_library : run_floor, &f);
            for (int n : counts) b->Threads(n);
            b->UseRealTime();
        }
    }

    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter console;
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
