// A file's access units sent at the pace of their timestamps, as a camera
// would send them: a receiver of a network output is not flooded.
#ifndef SORVEL_TOOL_RUN_PACER_H
#define SORVEL_TOOL_RUN_PACER_H

#include <chrono>
#include <cstdint>

#include "stream.h"

namespace sorvel::tool {

class pacer {
public:
    // Off: wait() returns at once.
    pacer(bool on, rational time_base) : on_(on), time_base_(time_base) {}
    // Until the unit timed `time` is due, counted from the first unit's
    // time on the clock; a stop request ends the wait.
    void wait(const au_time &time);

private:
    bool on_;
    rational time_base_;
    bool started_ = false;
    std::int64_t first_ = 0;
    std::chrono::steady_clock::time_point start_;
};

} // namespace sorvel::tool

#endif
