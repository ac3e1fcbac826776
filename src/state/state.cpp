#include "state/state.h"

#include <condition_variable>

namespace krn {

std::mutex stateLock;
SimulatorState snapshot{};
bool runFlag = true;
bool firstReplySeen = false;

std::mutex eventLock;
std::deque<EventRecord> eventQueue;

std::atomic<bool> sessionActive{false};
std::atomic<std::int32_t> requestedOrigin{0};
std::atomic<PrintCallback> printCallback{nullptr};
std::atomic<SocketHandle> currentSocket{kNoSocket};

Ipv4Endpoint serverAddress{};

namespace {

thread_local bool holdsStateLock = false;
thread_local bool isReceiveThread = false;

// Never destroyed: a receive thread that a shut-down left winding down may
// still count itself out while the process exits and runs the destructors of
// the library's statics.
std::mutex& loopLifeLock = *new std::mutex;
std::condition_variable& loopEnded = *new std::condition_variable;
int loopsRunning = 0;

}  // namespace

void LockStateForLoop() {
    stateLock.lock();
    holdsStateLock = true;
}

void UnlockStateForLoop() {
    holdsStateLock = false;
    stateLock.unlock();
}

bool AcquireState() {
    if (holdsStateLock) return false;
    stateLock.lock();
    return true;
}

void ReleaseState(bool acquired) {
    if (acquired) stateLock.unlock();
}

void MarkReceiveThread() { isReceiveThread = true; }
bool OnReceiveThread() { return isReceiveThread; }

void NoteLoopStarting() {
    std::lock_guard<std::mutex> guard(loopLifeLock);
    ++loopsRunning;
}

void NoteLoopEnded() {
    std::lock_guard<std::mutex> guard(loopLifeLock);
    --loopsRunning;
    loopEnded.notify_all();
}

void WaitForLoopsToEnd() {
    std::unique_lock<std::mutex> guard(loopLifeLock);
    while (loopsRunning != 0) loopEnded.wait(guard);
}

}  // namespace krn
