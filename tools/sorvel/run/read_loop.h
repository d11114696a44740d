// The one read loop of the commands: an input's access units in order,
// with the same rules for split, info, mux and preview: --frames and
// --duration (run_limits), a stop (a signal, a closed output), and an
// incomplete last access unit, which a command gets only when it asks for it
// (--strict; info, which reports it), else the loop ends ahead of it and
// check_summary says so.
#ifndef SORVEL_TOOL_RUN_READ_LOOP_H
#define SORVEL_TOOL_RUN_READ_LOOP_H

#include <cstdint>
#include <string>

#include "endpoints.h"
#include "run/run_control.h"
#include "stream.h"

namespace sorvel::tool {

struct read_rules {
    std::uint64_t frames = 0; // --frames, 0: all
    double seconds = 0;       // --duration, 0: all
    bool keep_incomplete = false;
    // Read in step with another input, whose loop the limits and stops go by
    // (mux's embedded stream): only the rule for an incomplete unit applies.
    bool follower = false;
    // The index of the first unit: a source started at a key frame.
    std::uint64_t first = 0;
    // --framerate: the media time of a file without timestamps, for --duration.
    rational frame_rate = DEFAULT_FRAME_RATE;
};

class read_loop {
public:
    read_loop(au_source &in, const read_rules &rules);
    // The next access unit and its times, or false: the input's end, a
    // limit, a stop, or an incomplete last unit the command did not ask for.
    bool next(au_view &au, au_time &time);
    // The index of the next access unit (first, plus those handed out).
    std::uint64_t frames() const { return frames_; }
    // The loop ended the run ahead of the input's end: a limit or a stop.
    bool cut_short() const { return cut_short_; }
    // The units left, whatever the limits, by the rule for an incomplete
    // one: a count for a message.
    std::uint64_t count_rest();
    // After the end: what the input read, a limit reached counted as a stop.
    read_summary summary() const;
    au_source &source() { return in_; }

private:
    au_source &in_;
    read_rules rules_;
    run_limits limits_;
    std::uint64_t frames_ = 0;
    bool cut_short_ = false;
};

// Warns on standard error about leading bytes and about a stream cut short,
// whose incomplete last access unit the command dropped; with `strict` a
// stream cut short throws instead.
void check_summary(const read_summary &s, const std::string &name, bool quiet, bool strict = false);

} // namespace sorvel::tool

#endif
