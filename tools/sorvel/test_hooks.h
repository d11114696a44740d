// Faults the module's tests ask for by environment, in builds with tests
// only: SORVEL_TEST_STALL=POINT hangs the module at POINT (a call into
// libavformat that does not return, for --max-stall).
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
    if (want != nullptr && std::strcmp(want, point) == 0) std::this_thread::sleep_for(std::chrono::seconds(60));
#endif
}

} // namespace sorvel::tool

#endif
