// Test-only network start-up that always fails with "network subsystem not
// ready" (10091), to show start-up's result 1. Linked only into the test
// variant of the library.
#include "platform/net.h"

namespace krn {

int NetStartup() { return 10091; }
void NetCleanup() {}

}  // namespace krn
