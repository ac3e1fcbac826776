// The network layer's start-up, in a file of its own so that a test build can
// put a failing one in its place. POSIX sockets need no start-up.
#include "platform/net.h"

namespace krn {

int NetStartup() { return 0; }
void NetCleanup() {}

}  // namespace krn
