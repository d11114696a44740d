// Per-frame cost of the library side by side with the floor (one copy of
// the frame plus one record write), the byte-by-byte reference and the
// peers, all in one run. Names: <what>/<codec>/<case>; threaded runs:
// threads/<what>/<codec>/<case>/threads:N; frames longer than MAXMIXSIZE in
// this process: large/<what>/h264/<size>, and a real 4K stream, frame after
// frame: stream/<what>/h264/<stream>; the same in a fresh process of their
// own (fresh.h): fresh/h264/<case>/threads:N; placement/<codec>/<case> and
// copy/<size>: the sweeps of sweeps.h.
//
// Usage: sorvel_bench FIXTURE_DIR [google benchmark flags]
//        sorvel_bench FIXTURE_DIR --fresh CASE THREADS   (the fresh child)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include "common/copy.h"
#include "frames.h"
#include "fresh.h"
#include "library_output.h"
#include "peers.h"
#include "reference_model.h"
#include "sorvel.h"
#include "sweeps.h"
#include "timing.h"

namespace {

using sorvel::bench::bench_frame;

// Path of the running program, which run_fresh executes again. main sets it before any benchmark
// runs.
std::string &self_path() {
    static std::string path;
    return path;
}

// Kept here because benchmark functions receive only their state and one argument, while the fresh
// child needs the directory on its command line.
std::string &fixture_dir() {
    static std::string dir;
    return dir;
}
using sorvel::tool::codec_id;
using sorvel::tool::codec_name;
using sorvel::tool::codec_value;

// Call after the timing loop, when iterations() is final. The library adds up the threads'
// counters, so the frame size is averaged over them: a 3,000,000-byte frame on 4 threads still
// reports 3,000,000 and not 12,000,000. The bytes processed are meant to add up, as they give the
// total throughput.
void set_counters(benchmark::State &state, const bench_frame &f) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.size));
    state.counters["frame_bytes"] = benchmark::Counter(static_cast<double>(f.size), benchmark::Counter::kAvgThreads);
}

// Minor page faults per iteration of this thread, as a counter.
void set_fault_counter(benchmark::State &state, long faults) {
    // The maximum with 1 avoids a division by zero when no iteration ran.
    state.counters["faults_per_call"] = benchmark::Counter(
        static_cast<double>(faults) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)),
        benchmark::Counter::kAvgThreads);
}

// Throughput and frame size of a stream's frames, by their average.
void set_stream_counters(benchmark::State &state, const std::vector<bench_frame> &frames) {
    // The mean stands in for the exact byte count, because the loop may stop in the middle of a
    // pass over the frames. The vector must not be empty.
    double bytes = 0;
    for (const bench_frame &f : frames) bytes += static_cast<double>(f.size);
    bytes /= static_cast<double>(frames.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * bytes));
    state.counters["frame_bytes"] = benchmark::Counter(bytes, benchmark::Counter::kAvgThreads);
}
// One frame after the other from `frames`, over and over.
void run_library_frames(benchmark::State &state, const std::vector<bench_frame> *frames) {
    // With several threads, each one runs this whole function, so each has its own parser and
    // record and shares only the frames, which are read and not written.
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    // The calls are prepared here so that the timed loop does no conversion. They point into the
    // frames' data, which has to stay in place until the loop ends.
    std::vector<sorvel_frame> calls;
    for (const bench_frame &f : *frames)
        calls.push_back({codec_value(f.codec), f.data.data(), static_cast<std::int32_t>(f.size)});
    // One pass first: buffers grow on the frames that need it, once per
    // instance, which the timed calls are not about.
    for (const sorvel_frame &frame : calls) sorvel_parse_process(parser, &frame, out.get());
    std::size_t next = 0;
    // Taken after the warm-up pass, so the faults of the first buffer growth are not counted.
    const long faults = sorvel::bench::thread_minor_faults();
    for (auto _ : state) {
        const std::int32_t rc = sorvel_parse_process(parser, &calls[next], out.get());
        // Wraps by comparison: with three frames the order is 0, 1, 2, 0.
        next = next + 1 == calls.size() ? 0 : next + 1;
        // The result code is not tested in the loop, since outputs_agree has already required
        // success for each of these frames. These three lines make the compiler treat the results
        // as used and memory as observed, so the work cannot be dropped.
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    set_fault_counter(state, sorvel::bench::thread_minor_faults() - faults);
    // Length from the last timed call. In a stream each frame carries the same embedded picture,
    // so the last frame speaks for the others.
    const double embedded = out->frame_len[SORVEL_SLOT_EMBEDDED];
    sorvel_parse_close(parser);
    set_stream_counters(state, *frames);
    state.counters["embedded_bytes"] = benchmark::Counter(embedded, benchmark::Counter::kAvgThreads);
}

void run_floor_frames(benchmark::State &state, const std::vector<bench_frame> *frames) {
    // The buffer is never smaller than MAXMIXSIZE, however short the frames are.
    std::size_t longest = MAXMIXSIZE;
    for (const bench_frame &f : *frames) longest = std::max(longest, f.size);
    std::vector<std::uint8_t> copy(longest); // zeroed: its pages are there
    auto out = std::make_unique<sorvel_out>();
    std::size_t next = 0;
    const long faults = sorvel::bench::thread_minor_faults();
    for (auto _ : state) {
        // The index is advanced inside the timed loop as in run_library_frames, so both sides
        // carry the same overhead.
        const bench_frame &f = (*frames)[next];
        next = next + 1 == frames->size() ? 0 : next + 1;
        std::memcpy(copy.data(), f.data.data(), f.size);
        std::memset(out.get(), 0, sizeof(sorvel_out));
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    set_fault_counter(state, sorvel::bench::thread_minor_faults() - faults);
    set_stream_counters(state, *frames);
}

// The single-frame form of run_library_frames. Setup, the warm-up call and closing lie outside the
// loop, so only sorvel_parse_process is timed.
void run_library(benchmark::State &state, const bench_frame *f) {
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    const sorvel_frame frame{codec_value(f->codec), f->data.data(), static_cast<std::int32_t>(f->size)};
    sorvel_parse_process(parser, &frame, out.get()); // as in run_library_frames
    const long faults = sorvel::bench::thread_minor_faults();
    for (auto _ : state) {
        const std::int32_t rc = sorvel_parse_process(parser, &frame, out.get());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    set_fault_counter(state, sorvel::bench::thread_minor_faults() - faults);
    // The record still holds the last call's lengths; only numbers are read from it, not the
    // stream pointers.
    const double embedded = out->frame_len[SORVEL_SLOT_EMBEDDED];
    sorvel_parse_close(parser);
    set_counters(state, *f);
    state.counters["embedded_bytes"] = benchmark::Counter(embedded, benchmark::Counter::kAvgThreads);
}

// The yardstick for run_library: one copy of the frame's bytes, without padding, and one cleared
// record. It needs no warm-up call, because the zeroing constructors have already touched both
// destinations.
void run_floor(benchmark::State &state, const bench_frame *f) {
    std::vector<std::uint8_t> copy(std::max<std::size_t>(f->size, MAXMIXSIZE)); // zeroed: its pages are there
    auto out = std::make_unique<sorvel_out>();
    const long faults = sorvel::bench::thread_minor_faults();
    for (auto _ : state) {
        std::memcpy(copy.data(), f->data.data(), f->size);
        std::memset(out.get(), 0, sizeof(sorvel_out));
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    set_fault_counter(state, sorvel::bench::thread_minor_faults() - faults);
    set_counters(state, *f);
}

// Runs in a fresh process of their own; the time is the library's per call.
struct fresh_case {
    // Has to be a name from LARGE_SIZES or STREAMS, since the child looks its frames up by it.
    std::string name;
    int threads;
};

// The timing happens in the child, and this side only passes the figures on. It is registered with
// manual time and one iteration, so the reported time is the child's median per call and not the
// cost of starting a process.
void run_fresh(benchmark::State &state, const fresh_case *c) {
    for (auto _ : state) {
        const sorvel::bench::fresh_result r = sorvel::bench::run_fresh(self_path(), fixture_dir(), c->name, c->threads);
        if (!r.ok) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("the fresh process failed");
            break;
        }
        // The library expects seconds: 250,000 ns become 0.00025.
        state.SetIterationTime(r.library_ns / 1e9);
        state.counters["floor_ns"] = r.floor_ns;
        state.counters["library_ns"] = r.library_ns;
        state.counters["floor_faults_per_call"] = r.floor_faults;
        state.counters["faults_per_call"] = r.library_faults;
        state.counters["frame_bytes"] = r.frame_bytes;
        state.counters["load1"] = r.load1;
        state.counters["instances"] = r.threads;
        state.counters["batches"] = r.repetitions; // of each side, in the child
    }
}

// The results are in the counters. The time shown for this benchmark is that of the whole sweep,
// which does its own measuring, so it should not be read as a cost per frame.
void run_placements(benchmark::State &state, const bench_frame *f) {
    for (auto _ : state) {
        const sorvel::bench::placement_result r = sorvel::bench::placement_sweep(*f);
        state.counters["median_ratio"] = r.median_ratio;
        state.counters["worst_ratio"] = r.worst_ratio;
        state.counters["worst_offset"] = r.worst_offset;
        state.counters["floor_ns"] = r.floor_ns;
        state.counters["library_ns"] = r.library_ns;
        state.counters["placements"] = sorvel::bench::PLACEMENTS;
        state.counters["frame_bytes"] = static_cast<double>(f->size);
    }
}

// As with run_placements, the counters carry the result and the reported time covers the whole
// sweep. The size comes by pointer and must outlive registration.
void run_copies(benchmark::State &state, const std::size_t *size) {
    for (auto _ : state) {
        const sorvel::bench::copy_result r = sorvel::bench::copy_sweep(*size);
        state.counters["memcpy_median"] = r.memcpy_median;
        state.counters["memcpy_worst"] = r.memcpy_worst;
        state.counters["own_median"] = r.own_median;
        state.counters["own_worst"] = r.own_worst;
        state.counters["bytes"] = static_cast<double>(*size);
    }
}

void run_reference(benchmark::State &state, const bench_frame *f) {
    for (auto _ : state) {
        // The result is built and destroyed within the iteration, so both are part of the
        // reference's time.
        auto r = sorvel::reference::process(codec_value(f->codec), f->data.data(), static_cast<std::int32_t>(f->size));
        benchmark::DoNotOptimize(r);
    }
    set_counters(state, *f);
}

// For H.264 frames only. The peer is built once with room for exactly this frame, which keeps the
// allocation of its buffers out of the timing.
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
    // The peer wraps the frame's bytes without copying them and counts on the zero padding that
    // padded put behind them.
    sorvel::bench::ffmpeg_filter_peer peer(f->codec, f->data.data(), f->size);
    for (auto _ : state) {
        const long n = peer.process();
        // FFmpeg errors are negative. The loop has to be left by hand after the error is recorded.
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
    // The two sides keep their streams in different places, so the streams are compared by content
    // and length. The record itself is compared byte by byte from frame_len to its end, which
    // covers the description and the valid flags without naming each field.
    bool ok =
        ok_lib && ref.code == 0 &&
        std::equal(ref.main_stream.begin(), ref.main_stream.end(), out->frame_buf_mix[0],
                   out->frame_buf_mix[0] + out->frame_len[0]) &&
        ref.main_stream.size() == static_cast<std::size_t>(out->frame_len[0]) &&
        ref.embedded_stream.size() == static_cast<std::size_t>(out->frame_len[1]) &&
        std::equal(ref.embedded_stream.begin(), ref.embedded_stream.end(), out->frame_buf_mix[1]) &&
        std::memcmp(&out->frame_len, &ref.record.frame_len, sizeof(sorvel_out) - offsetof(sorvel_out, frame_len)) == 0;
    // The GStreamer peer knows only H.264, so H.265 frames are checked against the reference
    // alone. The step is skipped when the library already disagrees with the reference.
    if (ok && f.codec == codec_id::h264) {
        sorvel::bench::gst_h264_peer peer(f.size);
        auto gst_out = std::make_unique<sorvel_out>();
        // Only the streams, the row count and the rows are compared here, not the whole record as
        // above.
        ok = peer.process(f.data.data(), f.size, gst_out.get()) == 0 &&
             peer.embedded_len() == static_cast<std::size_t>(out->frame_len[1]) &&
             std::memcmp(peer.embedded_stream().data(), out->frame_buf_mix[1], peer.embedded_len()) == 0 &&
             peer.main_len() == static_cast<std::size_t>(out->frame_len[0]) &&
             gst_out->desc_count[1] == out->desc_count[1] &&
             std::memcmp(gst_out->desc_table[1], out->desc_table[1], sizeof out->desc_table[1]) == 0;
        // A difference in this step prints two lines, this one naming the GStreamer path and the
        // general one below.
        if (!ok) std::fprintf(stderr, "GStreamer path differs on %s/%s\n", codec_name(f.codec), f.case_name.c_str());
    }
    sorvel_parse_close(parser);
    if (!ok) std::fprintf(stderr, "outputs differ on %s/%s\n", codec_name(f.codec), f.case_name.c_str());
    return ok;
}

// "model name", "cpu family" and "model" of the first CPU, and its flags
// that decide glibc's copy routines.
std::string cpu_description() {
    std::FILE *f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return "unknown";
    std::string name, family, model, flags;
    char line[8192];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        // A line without a colon is the blank one between two CPUs. It ends the search once a name
        // has been seen; before that it is skipped.
        const auto colon = l.find(':');
        if (colon == std::string::npos) {
            if (!name.empty()) break; // the end of the first CPU
            continue;
        }
        // Cuts the tabs between key and colon. In "cpu family\t: 6" the colon is at 11 and the
        // last other character at 9, so the key is the first ten characters.
        std::string key = l.substr(0, l.find_last_not_of(" \t", colon - 1) + 1);
        // The value starts after the colon and one space; the minimum covers lines that end right
        // at the colon.
        std::string value = l.substr(std::min(l.size(), colon + 2));
        if (!value.empty() && value.back() == '\n') value.pop_back();
        if (key == "model name") name = value;
        if (key == "cpu family") family = value;
        if (key == "model") model = value;
        if (key == "flags") {
            // The spaces around both strings make it a whole-word search, so a longer flag that
            // contains one of these names does not count.
            for (const char *flag : {"avx2", "avx512f", "erms", "fsrm"})
                if ((" " + value + " ").find(" " + std::string(flag) + " ") != std::string::npos)
                    flags += std::string(flags.empty() ? "" : " ") + flag;
        }
    }
    std::fclose(f);
    return name + " (family " + family + ", model " + model + "; " + flags + ")";
}

} // namespace

int main(int argc, char **argv) {
    // A first argument that starts with a dash is a flag, which means that the fixture directory
    // was left out.
    if (argc < 2 || argv[1][0] == '-') {
        std::fputs("usage: sorvel_bench FIXTURE_DIR [benchmark flags]\n", stderr);
        return 2;
    }
    // Handled before any fixture is loaded: the child must not carry the parent's frames on its
    // heap, and it reads the ones it needs itself. A thread count that is no number becomes 0,
    // which fresh_child refuses.
    if (argc == 5 && std::strcmp(argv[2], "--fresh") == 0) {
        return sorvel::bench::fresh_child(argv[1], argv[3], std::atoi(argv[4]));
    }
    fixture_dir() = argv[1];
    {
        char self[4096];
        // readlink writes no terminating zero, so the string is built from the returned length. If
        // the link cannot be read, argv[0] has to do.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self_path() = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);
    }
    // Registered benchmarks keep pointers to these elements, so the vectors are static and must
    // not grow once registration has begun. The same holds for large, streams and fresh below.
    static const std::vector<bench_frame> frames = sorvel::bench::make_frames(argv[1]);
    static std::vector<bench_frame> large;
    for (const sorvel::bench::large_size &s : sorvel::bench::LARGE_SIZES)
        large.push_back(sorvel::bench::make_large_frame(argv[1], s));
    static std::vector<sorvel::bench::bench_stream> streams;
    for (const char *s : sorvel::bench::STREAMS) streams.push_back(sorvel::bench::make_stream(argv[1], s));
    // The library prints its warnings (frames longer than MAXMIXSIZE) to
    // stdout; keep them out of the results on the console.
    static sorvel::tool::library_output discarded(sorvel::tool::library_output::mode::discard);
    // Stop here if stdout could not be redirected, before any call that might print to it.
    if (!discarded.ok()) return 1;
    // One disagreement anywhere ends the program with status 1, before a single benchmark is
    // registered.
    for (const bench_frame &f : frames)
        if (!outputs_agree(f)) return 1;
    for (const bench_frame &f : large)
        if (!outputs_agree(f)) return 1;
    for (const auto &s : streams)
        for (const bench_frame &f : s.frames)
            if (!outputs_agree(f)) return 1;

    for (const bench_frame &f : frames) {
        // All variants of a frame share this ending, so their results can be matched by name.
        const std::string tail = "/" + std::string(codec_name(f.codec)) + "/" + f.case_name;
        benchmark::RegisterBenchmark(("floor" + tail).c_str(), run_floor, &f);
        benchmark::RegisterBenchmark(("library" + tail).c_str(), run_library, &f);
        benchmark::RegisterBenchmark(("reference" + tail).c_str(), run_reference, &f);
        if (f.codec == codec_id::h264) benchmark::RegisterBenchmark(("gstreamer" + tail).c_str(), run_gstreamer, &f);
        benchmark::RegisterBenchmark(("ffmpeg_filter_units" + tail).c_str(), run_ffmpeg, &f);
    }

    // N instances on N threads, one each: the scaling curve up to the cores.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Doubles up to the core count, which always comes last and only once: 12 cores give 1, 2, 4,
    // 8, 12; 8 cores give 1, 2, 4, 8; one core gives just 1.
    std::vector<int> counts;
    for (int n = 1; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(cores);
    // Takes the frame by reference because its address is registered; a copy would be gone when
    // the benchmark runs.
    auto register_threads = [&](const bench_frame &f) {
        for (const char *what : {"library", "floor"}) {
            auto *b = benchmark::RegisterBenchmark(
                ("threads/" + std::string(what) + "/" + codec_name(f.codec) + "/" + f.case_name).c_str(),
                what[0] == 'l' ? run_library : run_floor, &f);
            for (int n : counts) b->Threads(n);
            // Judges threaded runs by elapsed time, not CPU time, so that waiting for shared
            // memory or cores shows in the figures.
            b->UseRealTime();
        }
    };
    for (const bench_frame &f : frames)
        if (f.codec == codec_id::h264 && f.case_name == "1080p_I") register_threads(f);

    // Frames longer than MAXMIXSIZE and the 4K streams in this process, the
    // threads on the 3 MB frame too.
    for (const bench_frame &f : large) {
        benchmark::RegisterBenchmark(("large/floor/h264/" + f.case_name).c_str(), run_floor, &f);
        benchmark::RegisterBenchmark(("large/library/h264/" + f.case_name).c_str(), run_library, &f);
        if (f.case_name == "3MB") register_threads(f);
    }
    for (const auto &s : streams) {
        // The whole vector is passed, and the benchmark steps through it frame by frame.
        benchmark::RegisterBenchmark(("stream/floor/h264/" + s.name).c_str(), run_floor_frames, &s.frames);
        benchmark::RegisterBenchmark(("stream/library/h264/" + s.name).c_str(), run_library_frames, &s.frames);
    }

    // The same in fresh processes: each size and stream on one thread, the
    // 3 MB frame on N.
    static std::vector<fresh_case> fresh;
    // The list is completed before the loop below takes the address of its elements, since a later
    // push_back could move them.
    for (const bench_frame &f : large) fresh.push_back({f.case_name, 1});
    for (const auto &s : streams) fresh.push_back({s.name, 1});
    // The run with one thread is already in the list from the loop over large.
    for (int n : counts)
        if (n > 1) fresh.push_back({"3MB", n});
    for (const fresh_case &c : fresh) {
        // A single iteration and repetition are enough, as the child repeats its batches itself.
        // Without the fixed count the library would start process after process to fill its
        // minimum time.
        benchmark::RegisterBenchmark(("fresh/h264/" + c.name + "/instances:" + std::to_string(c.threads)).c_str(),
                                     run_fresh, &c)
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }

    // Where the caller's frame lies, and the block copy against memcpy.
    for (const bench_frame &f : frames) {
        // Three cases per codec are swept: one without messages and two with an embedded picture.
        if (f.case_name != "no_sei" && f.case_name != "1080p_P" && f.case_name != "1080p_I") continue;
        benchmark::RegisterBenchmark(("placement/" + std::string(codec_name(f.codec)) + "/" + f.case_name).c_str(),
                                     run_placements, &f)
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
    }
    // Static because run_copies receives pointers to the elements.
    static const std::size_t copy_sizes[] = {2048, 8192, 65536, 262144, 524288, 1100000, 3000000, 12000000};
    for (const std::size_t &size : copy_sizes) {
        benchmark::RegisterBenchmark(("copy/" + std::to_string(size)).c_str(), run_copies, &size)
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
    }

    // Every check above opened the library, which chose its block copy.
    const sorvel::block_copy chosen = sorvel::current_block_copy();
    // Recorded with the results, since the CPU's flags and the glibc version bear on how fast
    // memcpy is, and with it the floor.
    benchmark::AddCustomContext("cpu_model", cpu_description());
    benchmark::AddCustomContext("glibc", gnu_get_libc_version());
    benchmark::AddCustomContext("block_copy", chosen == sorvel::block_copy::own    ? "own AVX2 loop"
                                              : chosen == sorvel::block_copy::libc ? "glibc memcpy"
                                                                                   : "undecided");

    // Comes after the --fresh check, so it sees only ordinary runs. The fixture directory stays in
    // argv[1]; it is not a flag, so Initialize leaves it alone.
    benchmark::Initialize(&argc, argv);
    // The table goes to stderr, because stdout is discarded for the rest of the run.
    benchmark::ConsoleReporter console;
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
