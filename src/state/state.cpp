#include "state/state.h"

#include "debug.h"
#include "platform/thread.h"

namespace krn {

std::mutex stateLock;
SessionPhase sessionPhase = SessionPhase::Idle;
std::uint64_t sessionGeneration = 0;
bool runFlag = true;
bool firstReplySeen = false;
// Never destroyed: a loop winding down may still signal it while the
// process exits and runs the destructors of the library's statics.
std::condition_variable& firstReplyApplied = *new std::condition_variable;
WakeSignal loopWake{};
bool loopWakeSet = false;

std::mutex eventLock;
// Never destroyed: a loop that a host left running when it returned from
// main still appends to it while the process runs the statics' destructors.
std::deque<EventRecord>& eventQueue = *new std::deque<EventRecord>;
std::atomic<std::size_t> eventCount{0};
std::uint64_t eventsTaken = 0;

std::atomic<bool> sessionActive{false};
std::atomic<std::int32_t> requestedOrigin{0};
std::atomic<PrintCallback> printCallback{nullptr};
std::atomic<std::uint64_t> lastReplyAppliedMs{0};

Ipv4Endpoint serverAddress{};

namespace {

thread_local bool isReceiveThread = false;
thread_local bool announcing = false;
thread_local std::uint64_t announcedRecord = 0;

// Never destroyed: a receive thread that a shut-down left winding down may
// still count itself out while the process exits and runs the destructors of
// the library's statics.
std::mutex& loopLifeLock = *new std::mutex;
int loopsRunning = 0;

#ifndef NDEBUG
std::atomic<std::uint64_t> stateHolder{0};
thread_local bool holdsEvents = false;
#endif

}  // namespace

bool GenerationRunning(std::uint64_t generation) {
    KRN_ASSERT(StateHeldByMe());
    return runFlag && sessionGeneration == generation;
}

void EndGenerationLocked() {
    KRN_ASSERT(StateHeldByMe());
    runFlag = false;
    if (loopWakeSet) {
        // The loop owns the signal and closes it only after taking it out of
        // here under stateLock, so raising it here is never too late.
        WakeRaise(loopWake);
        loopWakeSet = false;
    }
}

bool WaitForStateChangeUntil(std::chrono::steady_clock::time_point deadline) {
    KRN_ASSERT(StateHeldByMe());
#ifndef NDEBUG
    stateHolder.store(0);
#endif
    std::unique_lock<std::mutex> held(stateLock, std::adopt_lock);
    bool signalled = firstReplyApplied.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
#ifndef NDEBUG
    stateHolder.store(CurrentThreadId());
#endif
    return signalled;
}

void LockState() {
#ifndef NDEBUG
    KRN_ASSERT(!holdsEvents);                             // order: stateLock before eventLock
    KRN_ASSERT(stateHolder.load() != CurrentThreadId());  // not recursive
#endif
    stateLock.lock();
#ifndef NDEBUG
    stateHolder.store(CurrentThreadId());
#endif
}

void UnlockState() {
#ifndef NDEBUG
    KRN_ASSERT(stateHolder.load() == CurrentThreadId());
    stateHolder.store(0);
#endif
    stateLock.unlock();
}

bool StateHeldByMe() {
#ifndef NDEBUG
    return stateHolder.load() == CurrentThreadId();
#else
    return true;
#endif
}

void LockEvents() {
    eventLock.lock();
#ifndef NDEBUG
    holdsEvents = true;
#endif
}

void UnlockEvents() {
#ifndef NDEBUG
    holdsEvents = false;
#endif
    eventLock.unlock();
}

void MarkAnnouncing(std::uint64_t record) {
    announcing = true;
    announcedRecord = record;
}
void ClearAnnouncing() { announcing = false; }
bool AnnouncingHere(std::uint64_t record) { return announcing && announcedRecord == record; }

void MarkReceiveThread() { isReceiveThread = true; }
bool OnReceiveThread() { return isReceiveThread; }

void NoteLoopStarting() {
    std::lock_guard<std::mutex> guard(loopLifeLock);
    ++loopsRunning;
}

void NoteLoopEnded() {
    std::lock_guard<std::mutex> guard(loopLifeLock);
    --loopsRunning;
    KRN_ASSERT(loopsRunning >= 0);
}

int LoopsRunning() {
    std::lock_guard<std::mutex> guard(loopLifeLock);
    return loopsRunning;
}

}  // namespace krn
