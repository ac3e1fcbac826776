#include "state/state.h"

#include "platform/thread.h"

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

// The thread that holds stateLock on the loop's behalf, or 0. Only a thread
// itself ever stores its own id here, so a thread that reads its own id is
// certain to hold the lock; every other value just means "not you". A plain
// atomic costs the queries far less than a thread_local, which a DLL reaches
// through emulated TLS on every call.
std::atomic<std::uint64_t> stateLockHolder{0};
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
    stateLockHolder.store(CurrentThreadId(), std::memory_order_relaxed);
}

void UnlockStateForLoop() {
    stateLockHolder.store(0, std::memory_order_relaxed);
    stateLock.unlock();
}

bool AcquireState() {
    // Mostly nobody holds it for the loop, and then no thread id is needed.
    std::uint64_t holder = stateLockHolder.load(std::memory_order_relaxed);
    if (holder != 0 && holder == CurrentThreadId()) return false;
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
