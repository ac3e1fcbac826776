// The network layer's start-up, in a file of its own so that a test build can
// put a failing one in its place.
#include "platform/net.h"

#include "debug.h"

#include <winsock2.h>

namespace krn {

namespace {

// The receive thread releases its own hold on the network layer as it ends,
// while a host thread may be starting the next session. A release that takes
// the count to zero closes every socket of the process, and Wine does not
// order that against a start-up on another thread, so the library's own
// calls are made one at a time.
// An SRW lock, not std::mutex: see platform/sync.h.
SRWLOCK netLayerLock = SRWLOCK_INIT;
// The library's holds (a session's, each loop's): Windows Sockets is started
// when the first is taken and cleaned up when the last is given back, so
// that a start-up and its loop start it once between them. Guarded by
// netLayerLock.
int holds = 0;

}  // namespace

int NetStartup() {
    AcquireSRWLockExclusive(&netLayerLock);
    int error = 0;
    if (holds == 0) {
        WSADATA data;
        error = WSAStartup(MAKEWORD(2, 2), &data);
    }
    if (error == 0) ++holds;
    ReleaseSRWLockExclusive(&netLayerLock);
    return error;
}

void NetCleanup() {
    AcquireSRWLockExclusive(&netLayerLock);
    KRN_ASSERT(holds > 0);  // each release balances one start-up
    if (--holds == 0) WSACleanup();
    ReleaseSRWLockExclusive(&netLayerLock);
}

}  // namespace krn
