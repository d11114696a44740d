// How a run ends before its input does: SIGINT or SIGTERM, an output whose
// reader went away (a closed pipe), --frames and --duration. The inputs ask
// stop_requested() while they wait for data (the libavformat source as its
// interrupt callback), so a run blocked on a silent pipe or socket ends too.
#ifndef SORVEL_TOOL_RUN_CONTROL_H
#define SORVEL_TOOL_RUN_CONTROL_H

#include <cstdint>
#include <string>

#include "stream.h"

namespace sorvel::tool {

// SIGINT and SIGTERM set the stop flag and nothing else; a second one
// removes the temporary files held below and ends the process at once, by
// that signal. They interrupt blocking calls (no SA_RESTART). SIGPIPE is
// ignored: a write to a closed pipe returns EPIPE.
void install_stop_handlers();

// A temporary file that a second signal removes: held from its creation to
// its rename or removal. Returns the slot to release, -1 when the path is too
// long or every slot is taken (the file is then left to the normal ways).
int hold_temporary(const char *path);
void release_temporary(int slot);
// Removes every held temporary file at once, for an end that runs no
// destructor. Async-signal-safe.
void remove_held_temporaries();

// True once the run should stop: a signal came, an output's reader went away,
// or the clock of --duration ran out. Cheap and safe from any thread.
bool stop_requested();

// An output's reader went away (EPIPE): the run stops as on a signal, and
// ends with its note and exit code.
void output_closed(const std::string &name);

// A stop came while access unit `index` of `input` was coming in: the input
// gave it out not at all, and the run's note says so. Raw Annex B holds an
// access unit complete once the start of the next one is read (or the input
// ended); a container packet once the demuxer made it before the stop.
void dropped_at_stop(const std::string &input, std::uint64_t index);

// A live input ended by itself after its first frame: `why` says how
// ("nothing for 10 s", "the sender stopped: ..."); the run's note says so.
void input_ended(const std::string &input, const std::string &why);

// The end of a run whose outputs are complete: when a signal or a closed
// output stopped it, or --duration on a live input dropped an access unit
// in flight, a one-line note on standard error ("sorvel: interrupted
// (SIGINT) after 12 frames; dropped access unit 12, cut short by the stop;
// outputs complete"). Returns the exit code: 0, or 128 + the signal (130
// SIGINT, 143 SIGTERM, 141 a closed output); a --duration run is 0, and so
// is one whose live input ended ("sorvel: input ended (nothing for 10 s)
// after 120 frames; outputs complete").
int finish_run(std::uint64_t frames);

// A run that failed: the exit code for it, 1, or 128 + the signal when one
// had come (the failure is then most likely its consequence).
int failed_run_code();
// "interrupted (SIGINT): " when a signal had come, else "".
std::string failure_prefix();

// --max-stall: in a run on files, a call into libavformat (opening an input,
// reading or writing one access unit, a container's header or trailer) that
// has not returned after `seconds` ends the run: its error on standard
// error, the outputs' temporary files removed, exit code 1. A demuxer or
// muxer spinning on hostile input never returns, so the process ends from
// another thread, without unwinding. Live inputs wait for data by nature and
// are not limited; the tool's own reads and writes inside a call (a slow
// pipe downstream) do not count. 0: no limit.
void limit_stalls(double seconds);

// One call into libavformat, timed for --max-stall while it lasts (not when
// `live`): "writing access unit 12" of `name` for the error.
class module_call {
public:
    module_call(const char *doing, const std::string &name, std::uint64_t index, bool live);
    ~module_call();
    module_call(const module_call &) = delete;
    module_call &operator=(const module_call &) = delete;

private:
    bool armed_;
};

// The tool's own I/O inside a module_call: not counted.
class tool_io {
public:
    tool_io();
    ~tool_io();
    tool_io(const tool_io &) = delete;
    tool_io &operator=(const tool_io &) = delete;

private:
    std::int64_t paused_; // the call's start, or 0
};

// --frames and --duration, asked once per access unit.
class run_limits {
public:
    // frames 0: no limit; seconds <= 0: no limit. frame_rate: the media time
    // of a file without timestamps.
    run_limits(std::uint64_t frames, double seconds, const stream_params &params, rational frame_rate);
    // Asked before reading access unit number `index`: false once --frames
    // are done, so that a live input is not waited on for one more, and once
    // the run is to stop if the input is a file (a live input ends by itself
    // then, after what it had read).
    bool more(std::uint64_t index);
    // False when access unit number `index`, just read, is past --duration:
    // the run ends without it. That goes by the input's timestamps when it
    // has them, else for a file by its frames at the frame rate, else (a live
    // input without timestamps) by the clock from the first access unit on
    // (the input then ends by itself, through stop_requested(), with what it
    // holds).
    bool admit(std::uint64_t index, const au_time &time);
    // The run ended at a limit, not at the end of its input.
    bool reached() const;

private:
    std::uint64_t frames_;
    double seconds_;
    bool timed_;
    bool live_;
    std::int64_t num_, den_; // the input's time base
    rational rate_;
    bool have_start_ = false;
    std::int64_t start_ = 0;
    bool reached_ = false;
};

} // namespace sorvel::tool

#endif
