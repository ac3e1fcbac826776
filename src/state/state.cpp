#include "state/state.h"

#include "debug.h"
#include "platform/thread.h"

namespace krn {

// Constant-initialised plain data (platform/sync.h): nothing to destroy, so a
// loop winding down while the process exits finds them whole.
Lock stateLock{};
SessionPhase sessionPhase = SessionPhase::Idle;
std::uint64_t sessionGeneration = 0;
bool runFlag = true;
bool firstReplySeen = false;
Condition firstReplyApplied{};
WakeSignal loopWake{};
bool loopWakeSet = false;

Lock eventLock{};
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

Lock loopLifeLock{};
int loopsRunning = 0;

#ifndef NDEBUG
std::atomic<std::uint64_t> stateHolder{0};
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounded up, so that a wait that times out has reached the deadline.
    unsigned waitMs = left.count() < 0 ? 0 : static_cast<unsigned>(left.count()) + 1;
    bool signalled = ConditionWait(firstReplyApplied, stateLock, waitMs);
#ifndef NDEBUG
    stateHolder.store(CurrentThreadId());
#endif
    return signalled;
}

void LockState() {
#ifndef NDEBUG
    KRN_ASSERT(GetThreadValue(ThreadValue::HoldsEvents) == 0);  // order: stateLock before eventLock
    KRN_ASSERT(stateHolder.load() != CurrentThreadId());        // not recursive
#endif
    LockTake(stateLock);
#ifndef NDEBUG
    stateHolder.store(CurrentThreadId());
#endif
}

void UnlockState() {
#ifndef NDEBUG
    KRN_ASSERT(stateHolder.load() == CurrentThreadId());
    stateHolder.store(0);
#endif
    LockRelease(stateLock);
}

bool StateHeldByMe() {
#ifndef NDEBUG
    return stateHolder.load() == CurrentThreadId();
#else
    return true;
#endif
}

void LockEvents() {
    LockTake(eventLock);
#ifndef NDEBUG
    SetThreadValue(ThreadValue::HoldsEvents, 1);
#endif
}

void UnlockEvents() {
#ifndef NDEBUG
    SetThreadValue(ThreadValue::HoldsEvents, 0);
#endif
    LockRelease(eventLock);
}

void MarkAnnouncing(std::uint64_t record) {
    SetThreadValue(ThreadValue::AnnouncedRecord, static_cast<std::uintptr_t>(record) + 1);
}
void ClearAnnouncing() { SetThreadValue(ThreadValue::AnnouncedRecord, 0); }
bool AnnouncingHere(std::uint64_t record) {
    return GetThreadValue(ThreadValue::AnnouncedRecord) == static_cast<std::uintptr_t>(record) + 1;
}

void MarkReceiveThread() { SetThreadValue(ThreadValue::ReceiveThread, 1); }
bool OnReceiveThread() { return GetThreadValue(ThreadValue::ReceiveThread) != 0; }

void NoteLoopStarting() {
    LockTake(loopLifeLock);
    ++loopsRunning;
    LockRelease(loopLifeLock);
}

void NoteLoopEnded() {
    LockTake(loopLifeLock);
    --loopsRunning;
    KRN_ASSERT(loopsRunning >= 0);
    LockRelease(loopLifeLock);
}

int LoopsRunning() {
    LockTake(loopLifeLock);
    int running = loopsRunning;
    LockRelease(loopLifeLock);
    return running;
}

}  // namespace krn
