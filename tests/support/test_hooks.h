// The hooks that only the test variant of the library exports
// (Korrin_Simulator_failing_net; see test_variant.cpp).
#pragma once

#include "Korrin_Simulator.h"

extern "C" {
// What the network start-up returns from now on: 10091 at load; 0 lets
// start-up go on (the test process must have started the network itself).
KRN_API void KrnTestSetNetStartupResult(int code);
// Network start-ups and clean-ups called so far.
KRN_API int KrnTestNetStartups(void);
KRN_API int KrnTestNetCleanups(void);
// The bound of each debug-bridge command, in place of the fixed one.
KRN_API void KrnTestSetCommandBoundMs(unsigned milliseconds);
// Behaves as where the precise timer is refused; 0 where the OS has no such
// fallback (POSIX).
KRN_API int KrnTestForcePreciseTimerRefused(int refused);
// 1 while the system timer's resolution is raised for a session.
KRN_API int KrnTestRaisedTimerResolutions(void);

// The library's test points (src/test_points.h says what each one is): the
// library calls the installed handler there, on the thread that reached the
// point, with no lock of its own held unless the point says so. The handler may hold that thread up,
// or change what `data` points to. Null removes it.
#define KRN_TEST_POINT_AFTER_WHOLE_RECEIVE 1
#define KRN_TEST_POINT_READ_MID_COPY 2
#define KRN_TEST_POINT_SOCKET_EVENTS 3
#define KRN_TEST_POINT_READ_SLOT_CHOSEN 4
#define KRN_TEST_POINT_BEFORE_PUBLISH 5
#define KRN_TEST_POINT_SLOT_WRITTEN 6
#define KRN_TEST_POINT_AFTER_APPEND_UNLOCK 7
#define KRN_TEST_POINT_PAUSE_WAITING 8
#define KRN_TEST_POINT_INITIAL_RTO_ASKED 9
typedef void (*KrnTestPointHandler)(int point, void* data);
KRN_API void KrnTestSetPointHandler(KrnTestPointHandler handler);
}
