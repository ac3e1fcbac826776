// The library's process-wide state, shared by start-up, the sync loop and the
// queries. Created at load, destroyed at unload.
#pragma once

#include "Korrin_Simulator.h"
#include "platform/net.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace krn {

// Guarded by stateLock: snapshot, runFlag, firstReplySeen.
extern std::mutex stateLock;
extern SimulatorState snapshot;
extern bool runFlag;
extern bool firstReplySeen;

// Guarded by eventLock. Taken only after stateLock, never before it.
extern std::mutex eventLock;
extern std::deque<EventRecord> eventQueue;

// Shared without a lock, each as one atomic value.
extern std::atomic<bool> sessionActive;
extern std::atomic<std::int32_t> requestedOrigin;
extern std::atomic<PrintCallback> printCallback;
extern std::atomic<SocketHandle> currentSocket;

// Written by start-up before it starts a loop (and after every earlier loop
// has ended), read by the loop.
extern Ipv4Endpoint serverAddress;

// stateLock for the sync loop. While the loop holds it, it may call the
// host's callback, and the host may call back into the library on that very
// thread; the mark set here lets those calls see that the state is theirs
// already instead of waiting for a lock their own thread holds.
void LockStateForLoop();
void UnlockStateForLoop();

// stateLock for everyone else: takes it and returns true, or returns false
// without taking it when the calling thread already holds it (see above).
bool AcquireState();
void ReleaseState(bool acquired);

// One field of the snapshot, read under stateLock, so that it comes from one
// applied reply.
template <typename T>
T ReadState(const T& field) {
    bool acquired = AcquireState();
    T value = field;
    ReleaseState(acquired);
    return value;
}

// Whether the calling thread is a receive thread (set by the loop itself).
void MarkReceiveThread();
bool OnReceiveThread();

// Loop lifetime, so that start-up runs one loop at a time.
void NoteLoopStarting();
void NoteLoopEnded();
void WaitForLoopsToEnd();

}  // namespace krn
