#include "run/run_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "run/progress.h"

namespace sorvel::tool {

namespace {

volatile std::sig_atomic_t caught_signal = 0;
// The first output found closed; the flag is read by stop_requested(), the
// name only by finish_run() on the main thread.
std::atomic<bool> closed_output{false};
std::string closed_name;
// --duration by the clock: steady-clock nanoseconds, 0 for none.
std::atomic<std::int64_t> deadline_ns{0};
// Access units a stop cut short, by input; main thread only.
std::vector<std::pair<std::string, std::uint64_t>> dropped;
// How the first live input to end by itself ended; main thread only.
std::string ended_why;

// Temporary files, for a second signal to remove: fixed storage, so that
// the handler reads no memory that another thread may be freeing. A slot is
// free, being written, or held.
constexpr int TEMP_SLOTS = 16;
enum : int { SLOT_FREE, SLOT_WRITING, SLOT_HELD };
struct temp_slot {
    std::atomic<int> state{SLOT_FREE};
    char path[PATH_MAX];
};
temp_slot temp_slots[TEMP_SLOTS];

} // namespace

void remove_held_temporaries() {
    for (temp_slot &s : temp_slots) {
        if (s.state.load() == SLOT_HELD) ::unlink(s.path);
    }
}

namespace {

extern "C" void on_stop_signal(int sig) {
    if (caught_signal == 0) {
        caught_signal = sig;
        return;
    }
    // The second: finishing hangs, or the user will not wait for it. Only
    // async-signal-safe calls from here on.
    remove_held_temporaries();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    ::raise(sig); // blocked until the handler returns, then ends the process
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool deadline_passed() {
    const std::int64_t d = deadline_ns.load(std::memory_order_relaxed);
    return d != 0 && now_ns() >= d;
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "a signal";
    }
}

} // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking read returns EINTR and the run can end.
    // The handler stays for a second signal, which ends the process at once
    // when finishing the outputs hangs (a stuck reader), less its temporaries.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int hold_temporary(const char *path) {
    const std::size_t n = std::strlen(path);
    if (n >= PATH_MAX) return -1;
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        int expected = SLOT_FREE;
        if (!temp_slots[i].state.compare_exchange_strong(expected, SLOT_WRITING)) continue;
        std::memcpy(temp_slots[i].path, path, n + 1);
        temp_slots[i].state.store(SLOT_HELD);
        return i;
    }
    return -1;
}

void release_temporary(int slot) {
    if (slot >= 0 && slot < TEMP_SLOTS) temp_slots[slot].state.store(SLOT_FREE);
}

bool stop_requested() {
    return caught_signal != 0 || closed_output.load(std::memory_order_relaxed) || deadline_passed();
}

void output_closed(const std::string &name) {
    if (closed_output.exchange(true)) return;
    closed_name = name;
}

void dropped_at_stop(const std::string &input, std::uint64_t index) { dropped.emplace_back(input, index); }

void input_ended(const std::string &, const std::string &why) {
    if (ended_why.empty()) ended_why = why;
}

namespace {
// "; dropped access unit 12, cut short by the stop", the input named when
// two were cut (mux).
std::string dropped_text() {
    std::string text;
    for (const auto &[input, index] : dropped) {
        text += (text.empty() ? "; dropped access unit " : " and access unit ") + std::to_string(index);
        if (dropped.size() > 1) text += " of " + input;
    }
    return text.empty() ? text : text + ", cut short by the stop";
}
} // namespace

namespace {

// --max-stall. The main thread marks the call it is in; a thread of the
// guard's own watches the clock. `call_since`: steady-clock nanoseconds
// since the call began, 0 outside one (or in the tool's own I/O).
std::atomic<std::int64_t> stall_limit_ns{0};
std::atomic<std::int64_t> call_since{0};
std::atomic<const char *> call_doing{nullptr};
std::atomic<const std::string *> call_name{nullptr};
std::atomic<std::uint64_t> call_index{0};

[[noreturn]] void stalled(std::int64_t limit) {
    const char *doing = call_doing.load();
    const std::string *name = call_name.load();
    const std::uint64_t index = call_index.load();
    std::string what = doing != nullptr ? doing : "working";
    if (what.find("access unit") != std::string::npos) what += " " + std::to_string(index);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g s", static_cast<double>(limit) / 1e9);
    message("sorvel: %s: libavformat stalled %s: no return in %s (--max-stall sets the limit)",
            name != nullptr ? name->c_str() : "input", what.c_str(), secs);
    remove_held_temporaries();
    std::fflush(stderr);
    ::_exit(1); // the stuck call holds the main thread: nothing can unwind
}

void watch_stalls() {
    for (;;) {
        const std::int64_t limit = stall_limit_ns.load();
        const std::int64_t since = call_since.load(std::memory_order_acquire);
        const std::int64_t now = now_ns();
        if (since != 0 && now - since >= limit) stalled(limit);
        // A tenth of the limit late at most, and no busier than 100 polls a second.
        const std::int64_t step = std::max<std::int64_t>(limit / 10, 10'000'000);
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(step, 200'000'000)));
    }
}

void start_watching() {
    static std::once_flag once;
    std::call_once(once, [] { std::thread(watch_stalls).detach(); });
}

} // namespace

void limit_stalls(double seconds) {
    stall_limit_ns.store(seconds > 0 ? static_cast<std::int64_t>(std::min(seconds, 1e9) * 1e9) : 0);
}

module_call::module_call(const char *doing, const std::string &name, std::uint64_t index, bool live)
    : armed_(!live && stall_limit_ns.load() > 0 && call_since.load() == 0) {
    if (!armed_) return;
    start_watching();
    call_doing.store(doing);
    call_name.store(&name);
    call_index.store(index);
    call_since.store(now_ns(), std::memory_order_release);
}

module_call::~module_call() {
    if (armed_) call_since.store(0);
}

tool_io::tool_io() : paused_(call_since.exchange(0)) {}

tool_io::~tool_io() {
    if (paused_ != 0) call_since.store(now_ns(), std::memory_order_release); // the call's clock starts again
}

int finish_run(std::uint64_t frames) {
    const int sig = caught_signal;
    const std::string n = std::to_string(frames) + (frames == 1 ? " frame" : " frames");
    const std::string lost = dropped_text();
    // Whichever came first is the cause; a signal is the likelier one to
    // come first, as a reader that goes away usually went on one itself.
    if (sig != 0) {
        message("sorvel: interrupted (%s) after %s%s; outputs complete", signal_name(sig), n.c_str(), lost.c_str());
        return 128 + sig;
    }
    if (closed_output.load()) {
        message("sorvel: %s closed after %s%s; outputs complete", closed_name.c_str(), n.c_str(), lost.c_str());
        return 128 + SIGPIPE;
    }
    if (!ended_why.empty()) {
        message("sorvel: input ended (%s) after %s; outputs complete", ended_why.c_str(), n.c_str());
        return 0;
    }
    // --duration by the clock stops a live input wherever it is.
    if (!lost.empty()) message("sorvel: --duration reached after %s%s; outputs complete", n.c_str(), lost.c_str());
    return 0;
}

int failed_run_code() { return caught_signal != 0 ? 128 + caught_signal : 1; }

std::string failure_prefix() {
    const int sig = caught_signal;
    return sig != 0 ? std::string("interrupted (") + signal_name(sig) + "): " : std::string();
}

run_limits::run_limits(std::uint64_t frames, double seconds, const stream_params &params, rational frame_rate)
    : frames_(frames), seconds_(seconds), timed_(params.timed && params.time_base.num > 0 && params.time_base.den > 0),
      live_(params.live), num_(params.time_base.num), den_(params.time_base.den),
      rate_(frame_rate.num > 0 && frame_rate.den > 0 ? frame_rate : DEFAULT_FRAME_RATE) {}

bool run_limits::more(std::uint64_t index) {
    if (!live_ && stop_requested()) return false;
    if (frames_ == 0 || index < frames_) return true;
    reached_ = true;
    return false;
}

bool run_limits::admit(std::uint64_t index, const au_time &time) {
    if (seconds_ <= 0) return true;
    if (!timed_ && !live_) {
        // A file's media time, as ffmpeg -t counts it: its frames at the rate.
        if (static_cast<double>(index) * rate_.den / rate_.num >= seconds_ - 1e-9) {
            reached_ = true;
            return false;
        }
        return true;
    }
    if (!timed_) {
        if (index == 0) deadline_ns.store(now_ns() + static_cast<std::int64_t>(seconds_ * 1e9));
        // Past the deadline the input ends by itself, with what it holds.
        if (deadline_passed()) reached_ = true;
        return true;
    }
    // Decode order: the timestamps that only grow.
    const std::int64_t t = time.dts != NO_TIME ? time.dts : time.pts;
    if (t == NO_TIME) return true;
    if (!have_start_) {
        have_start_ = true;
        start_ = t;
    }
    // Whole ticks times the numerator, then one division: 25 frames of 3600
    // ticks at 1/90000 make exactly 1 s.
    if (static_cast<double>((t - start_) * num_) / static_cast<double>(den_) >= seconds_) {
        reached_ = true;
        return false;
    }
    return true;
}

bool run_limits::reached() const { return reached_ || (!timed_ && live_ && seconds_ > 0 && deadline_passed()); }

} // namespace sorvel::tool
