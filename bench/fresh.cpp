/*
 * Measures the library against a plain copy in a process started just for that. run_fresh forks
 * and executes the benchmark program again with --fresh, and that process ends up in fresh_child,
 * which builds its frames, runs the workers in lockstep and writes one line of JSON. The line
 * comes back through a pipe and is picked apart by field. The keys in the format string of
 * fresh_child and those asked for in run_fresh must stay the same, because a missing key reads as
 * 0 without an error.
 */
#include "fresh.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "frames.h"
#include "library_output.h"
#include "sorvel.h"
#include "timing.h"

namespace sorvel::bench {

namespace {

// Every repetition times one batch of each side, and an odd number gives the median a middle
// element.
constexpr int REPETITIONS = 21;
// Bytes a batch of calls covers: some milliseconds, many calls for short
// frames, a few for 12 MB ones.
constexpr double BATCH_BYTES = 64e6;

// Threads meet here between batches, so that all of them run the floor or
// all the library at a time. Spins: waiting must not allocate.
class spin_barrier {
public:
    explicit spin_barrier(int n) : n_(n) {}
    void wait() {
        // Read before arriving. Read afterwards, it could already be the new generation, and the
        // thread would then wait for a release that has gone by.
        const int gen = generation_.load();
        if (arrived_.fetch_add(1) + 1 == n_) {
            // The count is reset before the generation moves on, because a released thread may
            // arrive at the next wait at once and must be counted from zero.
            arrived_.store(0);
            generation_.fetch_add(1);
            return;
        }
        while (generation_.load() == gen) std::this_thread::yield();
    }

private:
    const int n_;
    std::atomic<int> arrived_{0};
    std::atomic<int> generation_{0};
};

// One thread's buffers and results. Only its own thread touches them during the run, and
// fresh_child reads them after the join, so the fields need no atomics.
struct worker {
    std::vector<std::uint8_t> copy;
    std::unique_ptr<sorvel_out> floor_record = std::make_unique<sorvel_out>();
    std::unique_ptr<sorvel_out> record = std::make_unique<sorvel_out>();
    std::vector<double> floor_ns, library_ns;
    long floor_faults = 0, library_faults = 0;
    bool failed = false;
};

// An unknown name gives an empty vector, which fresh_child turns into exit status 1.
std::vector<bench_frame> case_frames(const std::string &dir, const std::string &name) {
    for (const large_size &s : LARGE_SIZES)
        if (name == s.name) return {make_large_frame(dir, s)};
    for (const char *s : STREAMS)
        if (name == s) return make_stream(dir, s).frames;
    return {};
}

// The quotes and the colon belong to the search key, so only a whole key matches. For threads in a
// line with "threads":4, the conversion starts at the 4 and stops at the comma.
double field(const std::string &line, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    const auto at = line.find(k);
    return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + k.size());
}

} // namespace

int fresh_child(const std::string &dir, const std::string &name, int threads) {
    sorvel::tool::library_output discarded(sorvel::tool::library_output::mode::discard);
    if (!discarded.ok() || threads < 1) return 1;
    double load[3] = {};
    // A load of -1 marks that the system gave no average.
    if (getloadavg(load, 3) < 1) load[0] = -1;

    // Everything the run needs, before any parser opens.
    const std::vector<bench_frame> frames = case_frames(dir, name);
    if (frames.empty()) return 1;
    std::size_t longest = 0;
    double total = 0;
    for (const bench_frame &f : frames) {
        longest = std::max(longest, f.size);
        total += static_cast<double>(f.size);
    }
    const std::size_t n = frames.size();
    // Whole passes over the frames, enough of them for BATCH_BYTES.
    const std::size_t calls = n * static_cast<std::size_t>(std::max(1.0, BATCH_BYTES / total + 0.5));
    std::vector<worker> workers(static_cast<std::size_t>(threads));
    for (worker &w : workers) {
        // Sized for the longest frame and at least MAXMIXSIZE; resize also writes zeros, so the
        // pages are touched before timing.
        w.copy.resize(std::max<std::size_t>(longest, MAXMIXSIZE));
        // Room for every result up front, so that push_back does not allocate between batches.
        w.floor_ns.reserve(REPETITIONS);
        w.library_ns.reserve(REPETITIONS);
    }
    spin_barrier barrier(threads);

    // Every thread must pass the barrier equally often, or the others spin forever. That is why a
    // parser that fails to open only sets failed and skips its library batches instead of
    // returning.
    auto run = [&](worker &w) {
        barrier.wait();
        sorvel_parser *parser = sorvel_parse_open();
        // From here on nothing is allocated but by the library.
        auto library_pass = [&](std::size_t count) {
            for (std::size_t c = 0; c < count; ++c) {
                const bench_frame &f = frames[c % n];
                const sorvel_frame frame{tool::codec_value(f.codec), f.data.data(), static_cast<std::int32_t>(f.size)};
                if (sorvel_parse_process(parser, &frame, w.record.get()) != SORVEL_OK) w.failed = true;
                keep(w.record.get());
            }
        };
        auto floor_pass = [&](std::size_t count) {
            for (std::size_t c = 0; c < count; ++c) {
                const bench_frame &f = frames[c % n];
                std::memcpy(w.copy.data(), f.data.data(), f.size);
                std::memset(w.floor_record.get(), 0, sizeof(sorvel_out));
                keep(w.copy.data());
                keep(w.floor_record.get());
            }
        };
        if (parser == nullptr) w.failed = true;
        barrier.wait();
        if (parser != nullptr) library_pass(n); // the first frames grow the buffers
        // A whole untimed pass for the floor as well, so both sides start warm.
        floor_pass(n);
        for (int r = 0; r < REPETITIONS; ++r) {
            for (int half = 0; half < 2; ++half) {
                // The order alternates, so neither side always runs first.
                const bool library = (half == 0) == (r % 2 == 0);
                barrier.wait();
                // The fault count is read outside the two clock readings, so its cost is not part
                // of the time.
                const long f0 = thread_minor_faults();
                const double t0 = now_ns();
                if (library && parser != nullptr) library_pass(calls);
                if (!library) floor_pass(calls);
                const double per_call = (now_ns() - t0) / static_cast<double>(calls);
                const long faults = thread_minor_faults() - f0;
                (library ? w.library_ns : w.floor_ns).push_back(per_call);
                (library ? w.library_faults : w.floor_faults) += faults;
            }
        }
        barrier.wait();
        if (parser != nullptr) sorvel_parse_close(parser);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(run, std::ref(workers[static_cast<std::size_t>(t)]));
    // The calling thread serves as the first worker, so a run with one thread creates no other.
    run(workers[0]);
    for (std::thread &t : pool) t.join();

    std::vector<double> floor, library;
    double floor_faults = 0, library_faults = 0;
    for (worker &w : workers) {
        // One failed call in any worker discards the whole run, since its times would not stand
        // for real parsing.
        if (w.failed) return 1;
        floor.push_back(median(w.floor_ns));
        library.push_back(median(w.library_ns));
        floor_faults += static_cast<double>(w.floor_faults);
        library_faults += static_cast<double>(w.library_faults);
    }
    // Faults were summed over all batches and threads, so they are divided by all the timed calls
    // of one side. For a single 12,000,000-byte frame, 64e6 / 12e6 + 0.5 is 5.83, hence 5 calls a
    // batch and 105 per thread.
    const double timed_calls = static_cast<double>(calls) * REPETITIONS * threads;
    // Written through data_fd() and not with printf, because discarded keeps the library's own
    // prints on stdout away from the results.
    dprintf(discarded.data_fd(),
            "{\"floor_ns\":%.1f,\"library_ns\":%.1f,\"floor_faults\":%.3f,\"library_faults\":%.3f,"
            "\"frame_bytes\":%.0f,\"load1\":%.2f,\"threads\":%d,\"repetitions\":%d}\n",
            median(floor), median(library), floor_faults / timed_calls, library_faults / timed_calls,
            total / static_cast<double>(n), load[0], threads, REPETITIONS);
    return 0;
}

fresh_result run_fresh(const std::string &self, const std::string &dir, const std::string &name, int threads) {
    fresh_result r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const std::string count = std::to_string(threads);
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        // The child's standard output becomes the pipe; both original descriptors can then be
        // closed.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        // The argument order is the one main checks for: directory, --fresh, case, thread count.
        execl(self.c_str(), self.c_str(), dir.c_str(), "--fresh", name.c_str(), count.c_str(),
              static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent must drop its write end, or read would never report the end of the data.
    close(fds[1]);
    std::string line;
    char buf[512];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A clean exit and a line with results are both required; otherwise r goes back with ok still
    // false.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.find("library_ns") == std::string::npos) return r;
    r.ok = true;
    r.floor_ns = field(line, "floor_ns");
    r.library_ns = field(line, "library_ns");
    r.floor_faults = field(line, "floor_faults");
    r.library_faults = field(line, "library_faults");
    r.frame_bytes = field(line, "frame_bytes");
    r.load1 = field(line, "load1");
    r.threads = static_cast<int>(field(line, "threads"));
    r.repetitions = static_cast<int>(field(line, "repetitions"));
    return r;
}

} // namespace sorvel::bench
