// Failing checks abort with the reason, so a finding says what broke.
#ifndef SORVEL_FUZZ_CHECK_H
#define SORVEL_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// For the harness's own loops over whole records: their branches tell the
// fuzzer nothing about the library and cost most of the time.
#if defined(__clang__)
#define FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_UNTRACED
#endif

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                              \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

#endif
