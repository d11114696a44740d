// Faults the module's tests ask for by environment, in builds with tests
// only: SORVEL_TEST_STALL=POINT[:SECONDS] holds the module at POINT for
// SECONDS (default 60), as a call into libavformat that spins on hostile
// input would (for --max-stall).
#ifndef SORVEL_TOOL_TEST_HOOKS_H
#define SORVEL_TOOL_TEST_HOOKS_H

#ifdef SORVEL_TEST_HOOKS
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#endif

namespace sorvel::tool {

inline void test_stall([[maybe_unused]] const char *point) {
#ifdef SORVEL_TEST_HOOKS
    const char *want = std::getenv("SORVEL_TEST_STALL");
    const std::size_t n = std::strlen(point);
    if (want == nullptr || std::strncmp(want, point, n) != 0 || (want[n] != '\0' && want[n] != ':')) return;
    const double seconds = want[n] == ':' ? std::atof(want + n + 1) : 60;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
#endif
}

} // namespace sorvel::tool

#endif
