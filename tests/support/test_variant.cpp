// The test variant of the library: its network start-up fails with "network
// subsystem not ready" (10091) unless a test chooses another result, counts
// every start-up and clean-up, and it exports the few hooks below
// (test_hooks.h). Linked only into Korrin_Simulator_failing_net, never into
// the shipped library.
#include "Korrin_Simulator.h"

#include "platform/clock.h"
#include "platform/net.h"
#include "session/usb.h"

#include <atomic>

namespace {
std::atomic<int> startupResult{10091};
std::atomic<int> startups{0};
std::atomic<int> cleanups{0};
}  // namespace

namespace krn {

// A result of 0 starts nothing: the test process keeps the network layer
// started itself, so the library's sockets work all the same.
int NetStartup() {
    startups.fetch_add(1);
    return startupResult.load();
}
void NetCleanup() { cleanups.fetch_add(1); }

}  // namespace krn

extern "C" {
KRN_API void KrnTestSetNetStartupResult(int code) { startupResult.store(code); }
KRN_API int KrnTestNetStartups(void) { return startups.load(); }
KRN_API int KrnTestNetCleanups(void) { return cleanups.load(); }
KRN_API void KrnTestSetCommandBoundMs(unsigned milliseconds) { krn::commandBoundMs.store(milliseconds); }
KRN_API int KrnTestForcePreciseTimerRefused(int refused) { return krn::ForcePreciseTimerRefused(refused != 0); }
KRN_API int KrnTestRaisedTimerResolutions(void) { return krn::RaisedTimerResolutions(); }
}
