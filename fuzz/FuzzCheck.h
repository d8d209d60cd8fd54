// The targets' invariant check: a broken one aborts, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

// The do/while (0) makes the macro a single statement, so it fits an unbraced if/else. Unlike
// assert it ignores NDEBUG, and the condition runs exactly once, so calls made inside it take
// effect in every build.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                                            \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
