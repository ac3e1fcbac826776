// Debug-build checks of the invariants the comments state. Release builds
// (NDEBUG) compile them out entirely.
#pragma once

#ifdef NDEBUG
#define KRN_ASSERT(condition) ((void)0)
#else
#include <cstdio>
#include <cstdlib>
#define KRN_ASSERT(condition) \
    ((condition)              \
         ? (void)0            \
         : (std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition), std::abort()))
#endif
