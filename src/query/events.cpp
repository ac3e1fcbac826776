// Event polling.
#include "Korrin_Simulator.h"

#include "state/state.h"

#include <cstring>

using namespace krn;

extern "C" KRN_API uint8_t KRN_PollEventQueue_S(EventRecord* record) {
    if (!sessionActive.load()) return 0;
    if (record == nullptr) return 0;
    // eventLock alone, never stateLock: polling never waits for the
    // snapshot, and may be called from the loop's event text.
    std::lock_guard<std::mutex> guard(eventLock);
    if (eventQueue.empty()) return 0;
    std::memcpy(record, &eventQueue.front(), sizeof(EventRecord));
    eventQueue.pop_front();
    return 1;
}
