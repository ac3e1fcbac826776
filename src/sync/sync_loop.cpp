#include "sync/sync_loop.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "session/diagnostics.h"
#include "state/debug.h"
#include "state/snapshot.h"
#include "state/state.h"
#include "sync/wire.h"

#include <cstring>
#include <new>

namespace krn {
namespace {

constexpr unsigned kCyclePauseMs = 6;

// What the loop keeps across cycles.
struct LoopContext {
    std::uint64_t generation;
    Ipv4Endpoint endpoint;
    WakeSignal wake;
    SocketWaiter waiter;
    // The reply is received here, outside every lock; only a whole one is
    // published. Reused every cycle: the loop allocates nothing while it runs.
    SimulatorState reply;
    bool hadReply;
    std::uint64_t lastWholeReplyMs;
    bool silent;
};

bool StillRunning(const LoopContext& loop) {
    LockState();
    bool running = GenerationRunning(loop.generation);
    UnlockState();
    return running;
}

// After a cycle that brought no whole reply: once the device has sent none
// for the silence time, the devices read as disconnected (and the host is
// told once). Returns false when the generation is over.
bool NoteFailedCycle(LoopContext& loop) {
    if (!loop.hadReply || loop.silent) return true;
    if (MonotonicMilliseconds() - loop.lastWholeReplyMs < kSilenceMs) return true;
    LockState();
    bool running = GenerationRunning(loop.generation);
    if (running) deviceSilent.store(true);
    UnlockState();
    if (!running) return false;
    loop.silent = true;
    DeliverFormatted("device silent: no reply for %d ms, devices read as not connected\n", kSilenceMs);
    return true;
}

// Publishes one whole reply and queues its event, then announces the event
// to the host. Returns false when the generation is over (the reply is then
// dropped).
bool ApplyReply(LoopContext& loop) {
    bool flagsEvent = loop.reply.eventPending != 0;
    LockState();
    if (!GenerationRunning(loop.generation)) {
        UnlockState();
        return false;
    }
    // The reply and its event land together, so that a start-up that sees
    // the reply also finds its event queued, without waiting for the text.
    firstReplySeen = true;
    PublishSnapshot(loop.reply);
    bool announcing = false;
    if (flagsEvent) {
        LockEvents();
        try {
            std::uint64_t number = eventsTaken + eventQueue.size();
            eventQueue.push_back(loop.reply.event);
            eventCount.store(eventQueue.size(), std::memory_order_release);
            MarkAnnouncing(number);
            announcing = true;
        } catch (const std::bad_alloc&) {
            // Out of memory: this event is lost, the session goes on.
        }
        UnlockEvents();
    }
    bool wasSilent = loop.silent;
    if (wasSilent) deviceSilent.store(false);
    UnlockState();
    firstReplyApplied.notify_all();

    loop.hadReply = true;
    loop.silent = false;
    loop.lastWholeReplyMs = MonotonicMilliseconds();
    if (wasSilent) DeliverText("device answering again\n");
    if (!flagsEvent) return true;

    // No lock is held while the host handles the text: its callback may call
    // any function of the library, or wait for a thread that does.
    DeliverFormatted("new event happen! type = %d", loop.reply.event.type);
    if (announcing) ClearAnnouncing();
    return true;
}

// Ends an exchange that brought no reply: closes its socket, and says
// whether the loop goes on (not when the wake ended it).
bool GiveUpExchange(LoopContext& loop, SocketHandle socket, WaitOutcome outcome) {
    SocketClose(socket);
    if (outcome == WaitOutcome::Interrupted) return false;
    return NoteFailedCycle(loop);
}

// One exchange; returns false when the loop must stop. The socket is the
// loop's own: opened, used and closed here, on every path.
bool RunOneCycle(LoopContext& loop) {
    SleepMilliseconds(kCyclePauseMs);
    if (!StillRunning(loop)) return false;

    SyncRequest request = BuildSyncRequest(requestedOrigin.load(std::memory_order_relaxed));
    Exchange exchange{&loop.waiter, &loop.wake, MonotonicMilliseconds() + kExchangeLimitMs, kExchangeIdleMs};
    SocketHandle socket = SocketOpenStream(&loop.waiter);
    SocketPrepareForExchange(socket);

    // A connect that failed outright is not given up here: the send reports
    // its error, as after a blocking connect.
    WaitOutcome connected = SocketConnect(socket, loop.endpoint, exchange);
    if (connected == WaitOutcome::Interrupted || connected == WaitOutcome::TimedOut) {
        return GiveUpExchange(loop, socket, connected);
    }

    long sent = SocketSend(socket, &request, sizeof request);
    if (sent < 0) {
        int error = SocketLastError();
        SocketClose(socket);
        DeliverFormatted("send failed with error: %d, skip this transmit\n", error);
        return NoteFailedCycle(loop);
    }

    // Only a whole reply counts: a reply cut short would otherwise mix with
    // the previous one in the buffer and queue its event a second time.
    WaitOutcome received = SocketReceiveWhole(socket, &loop.reply, sizeof loop.reply, exchange);
    if (received != WaitOutcome::Done) return GiveUpExchange(loop, socket, received);

    bool keepRunning = ApplyReply(loop);
    SocketClose(socket);
    return keepRunning;
}

}  // namespace

void RunSyncLoop(void* argument) {
    MarkReceiveThread();
    LoopContext* loop = new (std::nothrow) LoopContext{};
    auto* start = static_cast<LoopStart*>(argument);
    if (loop != nullptr) {
        loop->generation = start->generation;
        loop->endpoint = start->endpoint;
        loop->wake = start->wake;
    }
    WakeSignal wake = start->wake;
    delete start;

    if (loop != nullptr && WaiterOpen(&loop->waiter)) {
        while (RunOneCycle(*loop)) {
        }
        WaiterClose(&loop->waiter);
    }
    delete loop;

    DeliverText("receive thread Quit!");

    // The wake is raised only while it is set in loopWake; once it is out of
    // there (taken by whoever ended the generation, or here) nobody raises it.
    LockState();
    if (loopWakeSet && loopWake.handles[0] == wake.handles[0]) loopWakeSet = false;
    UnlockState();
    WakeClose(&wake);
    NetCleanup();  // the network layer's start-up taken for this loop
    NoteLoopEnded();
}

}  // namespace krn
