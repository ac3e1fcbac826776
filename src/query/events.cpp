// Event polling.
#include "Korrin_Simulator.h"

#include "state/state.h"

#include <cstring>

using namespace krn;

extern "C" KRN_API uint8_t KRN_PollEventQueue_S(EventRecord* record) {
    if (!sessionActive.load()) return 0;
    if (record == nullptr) return 0;
    // eventLock alone, never stateLock: polling never waits for the
    // loop's bookkeeping, and the loop holds eventLock only for one append.
    if (eventCount.load(std::memory_order_acquire) == 0) return 0;
    LockEvents();
    // The front record is number eventsTaken; from the text that announces
    // it, on the loop's thread, it is not there yet.
    bool taken = !eventQueue.empty() && !AnnouncingHere(eventsTaken);
    if (taken) {
        std::memcpy(record, &eventQueue.front(), sizeof(EventRecord));
        eventQueue.pop_front();
        ++eventsTaken;
    }
    // Also when nothing was taken: a count that an append stored after this
    // thread's take (state/state.h) is put right here.
    eventCount.store(eventQueue.size(), std::memory_order_release);
    UnlockEvents();
    return taken ? 1 : 0;
}
