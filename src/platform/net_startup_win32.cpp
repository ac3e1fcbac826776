// The network layer's start-up, in a file of its own so that a test build can
// put a failing one in its place.
#include "platform/net.h"

#include <winsock2.h>

#include <mutex>

namespace krn {

namespace {

// The receive thread releases its own hold on the network layer as it ends,
// while a host thread may be starting the next session. A release that takes
// the count to zero closes every socket of the process, and Wine does not
// order that against a start-up on another thread, so the library's own
// calls are made one at a time.
std::mutex& netLayerLock = *new std::mutex;

}  // namespace

int NetStartup() {
    std::lock_guard<std::mutex> guard(netLayerLock);
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void NetCleanup() {
    std::lock_guard<std::mutex> guard(netLayerLock);
    WSACleanup();
}

}  // namespace krn
