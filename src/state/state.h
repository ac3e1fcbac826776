// The library's process-wide state, shared by start-up, shut-down, the sync
// loop and the queries. Created at load, destroyed at unload.
//
// Sessions and loops. Each start-up that claims the session begins a new
// generation; the loop it starts belongs to that generation alone and
// touches shared state (the published reply, firstReplySeen, the event
// queue, lastReplyAppliedMs) only while its generation is the current one and
// runFlag is set, both tested under stateLock. Once a shut-down, or a
// start-up that gave up, has ended the generation, the loop may still
// finish a call into the host's callback, but then it closes what it owns
// and ends. So nothing in start-up or shut-down ever waits for a loop, and
// hence never for a host callback that a loop is in.
//
// Lock rules. stateLock is held only for short bookkeeping: never while
// calling the host, sleeping, or waiting on the network. eventLock guards
// the event queue alone. Order: stateLock before eventLock; nothing takes
// stateLock while it holds eventLock. The queries take neither for the
// reply (state/snapshot.h) and event polling takes eventLock alone.
#pragma once

#include "Korrin_Simulator.h"
#include "platform/net.h"
#include "platform/sync.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

namespace krn {

enum class SessionPhase : std::uint8_t {
    Idle,      // no session: queries answer their zero values
    Starting,  // a start-up claimed the session and has not returned
    Active,    // start-up returned 0 and no shut-down has come since
};

// Guarded by stateLock.
extern Lock stateLock;
extern SessionPhase sessionPhase;
extern std::uint64_t sessionGeneration;  // bumped by each start-up that claims the session
extern bool runFlag;                     // the current generation's loop goes on while set
extern bool firstReplySeen;              // the current generation's loop applied a reply
// Signalled when firstReplySeen is set.
extern Condition firstReplyApplied;
// The wake signal of the current generation's loop, while one may be
// waiting on it: raised (and taken out) by whoever ends the generation.
extern WakeSignal loopWake;
extern bool loopWakeSet;

// Guarded by eventLock.
extern Lock eventLock;
extern std::deque<EventRecord>& eventQueue;
// The queue's length, read without a lock: a poll that finds 0 returns at
// once, as it would have just before the next append. Written by every poll
// that holds eventLock, and by each append just after it lets eventLock go
// (but still under stateLock, which orders the appends), so that a poll that
// sees an append's count finds the lock free. Between an append's unlock and
// its store the count is one too low for a moment: a poll that finds 0 then
// returns 0, as it would have just before the append, and the store follows
// at once. A take that slips in there leaves the count one too high, put
// right by the next poll, which finds it so under the lock: what a poll
// takes it decides from the queue under the lock, never from the count.
extern std::atomic<std::size_t> eventCount;
// Records taken from the queue since load. Records are numbered in the
// order they are appended, from 0; the front one's number is eventsTaken.
extern std::uint64_t eventsTaken;

// The loop queues an event together with its reply, then announces it with
// "new event happen!". A poll made from that text on the loop's own thread
// (the host's callback) must not take the record being announced, as if it
// were queued only after the text; any other thread may take it at once.
// The mark is the calling thread's own, so it needs no lock, and it names
// the record by its number, so a record taken meanwhile by another thread
// never hides a different one.
void MarkAnnouncing(std::uint64_t record);
void ClearAnnouncing();
bool AnnouncingHere(std::uint64_t record);

// Shared without a lock, each as one atomic value.
extern std::atomic<bool> sessionActive;
extern std::atomic<std::int32_t> requestedOrigin;
extern std::atomic<PrintCallback> printCallback;
// When the latest reply was applied, on platform/clock.h's TickMilliseconds:
// written with each publish, under stateLock, by the current generation's
// loop; read by the connected query without a lock.
extern std::atomic<std::uint64_t> lastReplyAppliedMs;
// How old the latest applied reply may be before the connected query answers
// 0 for every device, until a whole reply comes again.
inline constexpr unsigned kSilenceMs = 1000;

// Written by start-up before it starts a loop; each loop takes its own copy.
extern Ipv4Endpoint serverAddress;

// True when the loop of `generation` may still touch shared state.
// Requires stateLock.
bool GenerationRunning(std::uint64_t generation);

// Ends the current generation: clears runFlag and raises its loop's wake.
// Requires stateLock.
void EndGenerationLocked();

// Waits on firstReplyApplied until it is signalled or `deadline` passes;
// false on the deadline. Requires stateLock (taken with LockState), and
// holds it again on return.
bool WaitForStateChangeUntil(std::chrono::steady_clock::time_point deadline);

// Debug-build bookkeeping of who holds stateLock, for the lock-rule checks.
// Lock and unlock through these wherever the state is taken.
void LockState();
void UnlockState();
bool StateHeldByMe();
// Likewise for eventLock; taking stateLock while holding it is a bug.
void LockEvents();
void UnlockEvents();

// Whether the calling thread is a receive thread (set by the loop itself).
void MarkReceiveThread();
bool OnReceiveThread();

// Loops still running, whichever their generation (the unload check and
// the tests look at it).
void NoteLoopStarting();
void NoteLoopEnded();
int LoopsRunning();

}  // namespace krn
