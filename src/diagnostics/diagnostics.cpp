// Delivering the library's diagnostic texts, and replacing the callback
// safely.
//
// A host that frees its callback right after replacing it (a collected .NET
// delegate, an unloaded plug-in) must not have it called any more, whichever
// thread replaces it and however many replace it at once. So each store of a
// callback is numbered, and a delivery reads the callback together with the
// number of its store and lists itself as in progress with that number, in
// one hold of callbackLock, until its call has returned. SetPrintCallback
// stores, then waits until no delivery in progress read a store older than
// its own: the callback it replaced, and every one before it, is then no
// longer running, whatever other setters have stored meanwhile.
//
// Lock rule: callbackLock is held only for that bookkeeping, never while the
// host's callback runs, and nothing else is taken while it is held.
#include "diagnostics/diagnostics.h"

#include "debug.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "state/state.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace krn {
namespace {

// A delivery in progress; it lives on the delivering thread's stack.
struct Delivery {
    std::uint64_t store;   // the number of the store whose callback it calls
    std::uint64_t thread;  // CurrentThreadId of the delivering thread
    Delivery* next;
};

// Plain data with nothing to destroy: a loop winding down may still deliver
// "receive thread Quit!" while the process exits and runs the destructors of
// the statics.
Lock callbackLock{};
Condition deliveryEnded{};
// Guarded by callbackLock.
std::uint64_t storesMade = 0;
Delivery* deliveries = nullptr;
int settersWaiting = 0;

// Requires callbackLock.
bool OlderDeliveryInProgress(std::uint64_t store) {
    for (const Delivery* d = deliveries; d != nullptr; d = d->next) {
        if (d->store < store) return true;
    }
    return false;
}

// Whether the calling thread is inside a delivery: a replacement from
// inside a callback must not wait for itself. Found in the list rather
// than kept in a value of the thread's own, which a query that delivers a
// text (the pose query's) would have to set, and setting one may allocate.
// Requires callbackLock.
bool DeliveringHere() {
    const std::uint64_t self = CurrentThreadId();
    for (const Delivery* d = deliveries; d != nullptr; d = d->next) {
        if (d->thread == self) return true;
    }
    return false;
}

}  // namespace

void DeliverText(const char* text) {
    // Nothing installed: nothing to call and nothing to count.
    if (printCallback.load() == nullptr) return;
    Delivery self{0, CurrentThreadId(), nullptr};
    PrintCallback callback;
    LockTake(callbackLock);
    callback = printCallback.load();
    if (callback == nullptr) {
        LockRelease(callbackLock);
        return;
    }
    self.store = storesMade;
    self.next = deliveries;
    deliveries = &self;
    LockRelease(callbackLock);
    // The host's callback may call any function of the library.
    KRN_ASSERT(!StateHeldByMe());
    callback(text);
    LockTake(callbackLock);
    for (Delivery** at = &deliveries; *at != nullptr; at = &(*at)->next) {
        if (*at == &self) {
            *at = self.next;
            break;
        }
    }
    if (settersWaiting > 0) ConditionWakeAll(deliveryEnded);
    LockRelease(callbackLock);
}

void DeliverFormatted(const char* format, int value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    DeliverText(text);
}

}  // namespace krn

// Takes callbackLock; waits for deliveries with it released.
extern "C" KRN_API void SetPrintCallback(PrintCallback callback) {
    using namespace krn;
    LockTake(callbackLock);
    printCallback.store(callback);
    std::uint64_t mine = ++storesMade;
    // From inside a callback, return at once: that callback is itself a call
    // in progress that can't end before this returns, and waiting for the
    // others could wait for a thread that is, in its own callback, waiting
    // here for this one.
    if (!DeliveringHere()) {
        ++settersWaiting;
        while (OlderDeliveryInProgress(mine)) ConditionWait(deliveryEnded, callbackLock, kWaitForever);
        --settersWaiting;
    }
    LockRelease(callbackLock);
}
