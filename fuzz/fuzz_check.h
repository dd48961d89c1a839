// The fuzz targets' invariant check: stops the run with a message, and
// libFuzzer keeps the input that did it.
#ifndef QX_FUZZ_CHECK_H
#define QX_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define QX_FUZZ_CHECK(cond)                                                                     \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

#endif
