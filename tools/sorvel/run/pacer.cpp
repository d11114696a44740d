/*
 * Sleeps the calling thread until an access unit's timestamp comes due on the steady clock. The
 * first timed unit sets both origins and returns without waiting; later ones are measured from
 * that pair, so sleep errors do not add up.
 */
#include "run/pacer.h"

#include <algorithm>
#include <thread>

#include "run/run_control.h"

namespace sorvel::tool {

void pacer::wait(const au_time &time) {
    const std::int64_t t = time.dts != NO_TIME ? time.dts : time.pts;
    if (!on_ || t == NO_TIME || time_base_.num <= 0 || time_base_.den <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        first_ = t;
        start_ = now;
        return;
    }
    // With a 1/90000 time base, a unit 45000 ticks after the first is due 0.5 s after start_; a
    // time before the first is clamped to start_.
    const double at = static_cast<double>(t - first_) * time_base_.num / time_base_.den;
    const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, at)));
    // In short steps: a signal's stop is seen at once.
    constexpr auto STEP = std::chrono::milliseconds(50);
    for (auto left = due - std::chrono::steady_clock::now(); left.count() > 0 && !stop_requested();
         left = due - std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, STEP));
    }
}

} // namespace sorvel::tool
