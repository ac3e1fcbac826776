#include "sync/sync_loop.h"

#include "debug.h"
#include "diagnostics/diagnostics.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "state/snapshot.h"
#include "state/state.h"
#include "sync/wire.h"
#include "test_points.h"

#include <cstring>
#include <new>

namespace krn {
namespace {

constexpr unsigned kCyclePauseMs = 6;

// What the loop keeps across cycles.
struct LoopContext {
    std::uint64_t generation;
    Ipv4Endpoint endpoint;
    PauseTimer* pause;  // the thread's own, started before the context was made
    WakeSignal wake;
    SocketWaiter waiter;
    // The reply is received here, outside every lock; only a whole one is
    // published. Reused every cycle: the loop allocates nothing while it runs.
    SimulatorState reply;
    bool hadReply;
    // The stamp of the loop's latest applied reply, the one the connected
    // query compares (TickMilliseconds).
    std::uint64_t lastWholeReplyMs;
    // "device silent" was said and no whole reply has come since.
    bool silent;
};

// Takes stateLock; called with no lock held.
bool StillRunning(const LoopContext& loop) {
    LockState();
    bool running = GenerationRunning(loop.generation);
    UnlockState();
    return running;
}

// Tells the host once that the device has gone silent, when the latest
// applied reply has grown older than the silence time. The connected query
// has by then judged so by itself, from the reply's stamp; this only says it,
// wherever the loop gets to look: after a failed exchange, and at the start
// of every cycle, so that a loop that was held up (in the host's callback)
// says it first thing when it comes back. Returns false when the generation
// is over (nothing is said then). Takes stateLock only to say it; called
// with no lock held.
bool NoteSilence(LoopContext& loop) {
    if (!loop.hadReply || loop.silent) return true;
    if (TickMilliseconds() - loop.lastWholeReplyMs < kSilenceMs) return true;
    if (!StillRunning(loop)) return false;
    loop.silent = true;
    DeliverFormatted("device silent: no reply for %d ms, devices read as not connected\n", kSilenceMs);
    return true;
}

// Publishes one whole reply and queues its event, then announces the event
// to the host. Returns false when the generation is over (the reply is then
// dropped). Takes stateLock, then eventLock inside it, and releases both
// before any text; called with no lock held.
bool ApplyReply(LoopContext& loop) {
    bool flagsEvent = loop.reply.eventPending != 0;
    LockState();
    if (!GenerationRunning(loop.generation)) {
        UnlockState();
        return false;
    }
    // The reply, its stamp and its event land together, so that a start-up
    // that sees the reply also finds its event queued, without waiting for
    // the text, and the connected query of its session a fresh stamp.
    std::uint64_t now = TickMilliseconds();
    firstReplySeen = true;
    lastReplyAppliedMs.store(now, std::memory_order_relaxed);
    PublishSnapshot(loop.reply);
    bool announcing = false;
    if (flagsEvent) {
        std::size_t queued = 0;
        LockEvents();
        try {
            std::uint64_t number = eventsTaken + eventQueue.size();
            eventQueue.push_back(loop.reply.event);
            queued = eventQueue.size();
            MarkAnnouncing(number);
            announcing = true;
        } catch (const std::bad_alloc&) {
            // Out of memory: this event is lost, the session goes on.
        }
        UnlockEvents();
        KRN_TEST_POINT(AfterAppendUnlock, nullptr);
        // Shown only once eventLock is free: a host thread that polls all
        // along sees the count the moment it is stored, and finding the lock
        // still held it would wait on it (under Wine, through the wine
        // server, for hundreds of microseconds). Still under stateLock, so
        // that a start-up that sees this reply sees its event counted.
        if (announcing) eventCount.store(queued, std::memory_order_release);
    }
    UnlockState();
    ConditionWakeAll(firstReplyApplied);

    // A reply that took longer than the silence time to come in whole (it
    // trickled in) ends a silence that the connected query saw and the loop,
    // busy receiving, could not say: both texts, in their order.
    bool wasStale = loop.hadReply && now - loop.lastWholeReplyMs >= kSilenceMs;
    bool saidSilent = loop.silent;
    loop.hadReply = true;
    loop.silent = false;
    loop.lastWholeReplyMs = now;
    if (wasStale && !saidSilent) {
        DeliverFormatted("device silent: no reply for %d ms, devices read as not connected\n", kSilenceMs);
    }
    if (wasStale) DeliverText("device answering again\n");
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
    return NoteSilence(loop);
}

// One exchange; returns false when the loop must stop. The socket is the
// loop's own: opened, used and closed here, on every path.
bool RunOneCycle(LoopContext& loop) {
    // The socket is made and readied while the pause runs (started as the
    // cycle before ended): under Wine its three calls are requests to the
    // wine server, a few hundred microseconds that would otherwise lengthen
    // every cycle. Nothing goes out on the wire before the pause is over.
    SocketHandle socket = SocketOpenStream(&loop.waiter);
    SocketPrepareForExchange(socket);
    KRN_TEST_POINT(PauseWaiting, nullptr);
    PauseWait(loop.pause);
    // Back from whatever held the loop up (the host's callback, most often):
    // a silence that began meanwhile is said before anything else.
    if (!StillRunning(loop) || !NoteSilence(loop)) {
        SocketClose(socket);
        return false;
    }

    SyncRequest request = BuildSyncRequest(requestedOrigin.load(std::memory_order_relaxed));
    Exchange exchange{&loop.waiter, &loop.wake, MonotonicMilliseconds() + kExchangeLimitMs, kExchangeIdleMs};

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
        return NoteSilence(loop);
    }

    // Only a whole reply counts: a reply cut short would otherwise mix with
    // the previous one in the buffer and queue its event a second time.
    WaitOutcome received = SocketReceiveWhole(socket, &loop.reply, sizeof loop.reply, exchange);
    if (received != WaitOutcome::Done) return GiveUpExchange(loop, socket, received);
    // Between the receive and the apply, a shut-down and the next start-up
    // may come: the apply then finds its generation over.
    KRN_TEST_POINT(AfterWholeReceive, nullptr);

    bool keepRunning = ApplyReply(loop);
    SocketClose(socket);
    return keepRunning;
}

// What the loop's set-up opened, for it to close as it ends.
struct Opened {
    bool network;
    bool wake;
    bool waiter;
};

// What the loop sets up for itself during its first pause; false when it
// can't, or when its generation is already over. The wake goes where
// whoever ends the generation finds it, under stateLock. Takes stateLock;
// called with no lock held.
bool SetUpDuringFirstPause(LoopContext& loop, Opened* opened) {
    // The loop's own hold on the network layer: a shut-down releases the
    // session's while the loop may still be winding down. While the
    // session's hold stands, this one only counts (platform/net.h).
    opened->network = NetStartup() == 0;
    if (!opened->network) return false;
    opened->wake = WakeOpen(&loop.wake);
    if (!opened->wake) return false;
    opened->waiter = WaiterOpen(&loop.waiter);
    if (!opened->waiter) return false;
    LockState();
    bool running = GenerationRunning(loop.generation);
    if (running) {
        loopWake = loop.wake;
        loopWakeSet = true;
    }
    UnlockState();
    return running;
}

}  // namespace

void RunSyncLoop(void* argument) {
    // The first pause starts before anything else, and the loop sets itself
    // up while it runs: a start-up waits for a thread start, the pause and
    // one exchange, and not for the set-up besides.
    PauseTimer pause{};
    bool pauseOpen = PauseOpen(&pause);
    PauseStart(&pause, kCyclePauseMs);  // with no timer, the wait sleeps instead
    MarkReceiveThread();
    auto* start = static_cast<LoopStart*>(argument);
    LoopContext* loop = new (std::nothrow) LoopContext{};
    Opened opened{};
    WakeSignal wake{};
    if (loop != nullptr) {
        loop->generation = start->generation;
        loop->endpoint = start->endpoint;
        loop->pause = &pause;
    }
    delete start;
    if (loop != nullptr) {
        if (SetUpDuringFirstPause(*loop, &opened)) {
            while (RunOneCycle(*loop)) PauseStart(&pause, kCyclePauseMs);
        }
        if (opened.waiter) WaiterClose(&loop->waiter);
        wake = loop->wake;
        delete loop;
    }
    if (pauseOpen) PauseClose(&pause);

    // The wake is raised only while it is set in loopWake; once it is out of
    // there (taken by whoever ended the generation, or here) nobody raises it.
    if (opened.wake) {
        LockState();
        if (loopWakeSet && loopWake.handles[0] == wake.handles[0]) loopWakeSet = false;
        UnlockState();
        WakeClose(&wake);
    }
    if (opened.network) NetCleanup();
    // Said once everything the loop held is released: a host that takes the
    // text as the loop's end (to unload, or to count the network layer's
    // start-ups against its own) finds nothing of the loop's left.
    DeliverText("receive thread Quit!");
    NoteLoopEnded();
}

}  // namespace krn
