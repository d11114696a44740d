/*
 * Hands out access units from a source until it ends, a limit or stop applies, or an unwanted
 * incomplete unit arrives. next() applies the rules around each read, and check_summary() then
 * reports from the source's totals.
 */
#include "run/read_loop.h"

#include "run/progress.h"
#include "tool_error.h"

namespace sorvel::tool {

read_loop::read_loop(au_source &in, const read_rules &rules)
    : in_(in), rules_(rules), limits_(rules.frames, rules.seconds, in.params(), rules.frame_rate), frames_(rules.first) {}

bool read_loop::next(au_view &au, au_time &time) {
    if (!rules_.follower && !limits_.more(frames_)) {
        cut_short_ = true;
        return false;
    }
    if (!in_.next(au, time)) return false;
    // The refused unit has already been taken from in_, so neither frames_ nor a later
    // count_rest() includes it.
    if (!rules_.follower && !limits_.admit(frames_, time)) {
        cut_short_ = true;
        return false;
    }
    if (au.incomplete && !rules_.keep_incomplete) return false; // check_summary says so
    ++frames_;
    return true;
}

std::uint64_t read_loop::count_rest() {
    au_view au;
    au_time time;
    // Reads the source to its end without moving frames_, so no units remain for next()
    // afterwards.
    std::uint64_t n = 0;
    while (in_.next(au, time) && (rules_.keep_incomplete || !au.incomplete)) ++n;
    return n;
}

read_summary read_loop::summary() const {
    read_summary s = in_.summary();
    s.stopped = s.stopped || limits_.reached();
    return s;
}

void check_summary(const read_summary &s, const std::string &name, bool quiet, bool strict) {
    if (s.leading_bytes > 0 && !quiet) {
        message("sorvel: warning: %s: skipped %llu bytes ahead of the first start code", name.c_str(),
                static_cast<unsigned long long>(s.leading_bytes));
    }
    // A stopped run's last access unit is what came of it before the stop.
    if (s.ends_mid_unit && !s.stopped) {
        // Indexes start at 0: with 12 frames read, the unit named is 11. Zero is kept as it is,
        // because the unsigned subtraction would wrap.
        const std::string what =
            name + ": the stream ends in the middle of access unit " + std::to_string(s.frames == 0 ? 0 : s.frames - 1);
        if (strict) throw tool_error(what + " (cut short?)");
        if (!quiet) message("sorvel: warning: %s (cut short?): dropped it (--strict refuses the stream)", what.c_str());
    }
}

} // namespace sorvel::tool
