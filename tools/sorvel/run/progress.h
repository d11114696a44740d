// Standard error: the progress line (only when it is a terminal, not with
// -q), and every other line the tool writes there, through message(), which
// clears the progress line first so that no line lands in the middle of it.
#ifndef SORVEL_TOOL_PROGRESS_H
#define SORVEL_TOOL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "stream.h"

namespace sorvel::tool {

// One line on standard error (printf format, the newline added), with the
// progress line cleared first; the library's messages too come through here
// (cli/library.h).
void message(const char *format, ...) __attribute__((format(printf, 1, 2)));

class progress {
public:
    // total: input size in bytes, 0 when unknown (a pipe, a network input).
    progress(bool quiet, std::uint64_t total);
    ~progress();
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;
    // Redraws at most five times a second: frames, fps, bytes, rate, elapsed
    // time; for a timed input the media time read and the speed (media
    // seconds per second); with a known total, or `fraction` of the input
    // read (a container file; -1: unknown), the percentage and the time left.
    void update(std::uint64_t read, std::uint64_t frames, double fraction = -1);
    // The access unit just read, whose times make the media time: decode
    // times, else presentation times, from the first one's.
    void media(const au_time &time, rational time_base);
    // What the run is doing now that the input is read ("finishing
    // main.mp4"), drawn at once.
    void status(const std::string &what);
    void done(); // clears the line

    // The line being shown, for message(): cleared, redrawn by the next update.
    void clear();

private:
    void draw(const std::string &text);

    bool on_;
    bool drawn_ = false;
    std::uint64_t total_;
    std::uint64_t bytes_ = 0, frames_ = 0;
    std::optional<std::int64_t> first_; // the first unit's time
    std::optional<double> media_;       // seconds of the input read
    std::chrono::steady_clock::time_point start_, last_{};
};

} // namespace sorvel::tool

#endif
