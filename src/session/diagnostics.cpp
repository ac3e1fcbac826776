// Delivering the library's diagnostic texts, and replacing the callback
// safely.
//
// A host that frees its callback right after replacing it (a collected .NET
// delegate, an unloaded plug-in) must not have it called any more. So every
// delivery counts itself in before it reads the callback and out after the
// call, in one of two tallies chosen by an epoch; SetPrintCallback stores
// the new callback, moves the epoch on, and waits until the tally of the old
// epoch is empty. A delivery that could have read the old callback counted
// itself in that tally before it read it.
#include "session/diagnostics.h"

#include "state/state.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace krn {
namespace {

std::atomic<std::uint32_t> deliveryEpoch{0};
std::atomic<int> deliveriesInProgress[2];
// Deliveries the calling thread is inside, per tally: a replacement from
// inside a callback must not wait for itself.
thread_local int ownDeliveries[2] = {0, 0};

}  // namespace

void DeliverText(const char* text) {
    std::uint32_t tally;
    for (;;) {
        tally = deliveryEpoch.load() & 1u;
        deliveriesInProgress[tally].fetch_add(1);
        if ((deliveryEpoch.load() & 1u) == tally) break;
        // The epoch moved between the two reads: count in the new tally.
        deliveriesInProgress[tally].fetch_sub(1);
    }
    PrintCallback callback = printCallback.load();
    if (callback != nullptr) {
        ++ownDeliveries[tally];
        callback(text);
        --ownDeliveries[tally];
    }
    deliveriesInProgress[tally].fetch_sub(1);
}

void DeliverFormatted(const char* format, int value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    DeliverText(text);
}

}  // namespace krn

extern "C" KRN_API void SetPrintCallback(PrintCallback callback) {
    using namespace krn;
    // No lock around this: a callback that is waited for here may itself
    // replace the callback, and must not wait for this call in turn.
    printCallback.store(callback);
    std::uint32_t retired = deliveryEpoch.fetch_add(1) & 1u;
    // From inside a callback, return at once: that callback is itself a call
    // in progress that can't end before this returns, and waiting for the
    // others could wait for a thread that is, in its own callback, waiting
    // here for this one.
    if (ownDeliveries[0] + ownDeliveries[1] > 0) return;
    while (deliveriesInProgress[retired].load() > 0) std::this_thread::yield();
}
