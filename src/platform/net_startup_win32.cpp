// The network layer's start-up, in a file of its own so that a test build can
// put a failing one in its place.
#include "platform/net.h"

#include <winsock2.h>

namespace krn {

int NetStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void NetCleanup() { WSACleanup(); }

}  // namespace krn
