#include "sync/sync_loop.h"

#include "platform/clock.h"
#include "platform/net.h"
#include "session/diagnostics.h"
#include "state/state.h"
#include "sync/wire.h"

#include <cstring>
#include <new>

namespace krn {
namespace {

constexpr unsigned kCyclePauseMs = 6;

// Whether the loop should go on. Called with no lock held.
bool RunFlagStillSet() {
    LockStateForLoop();
    bool running = runFlag;
    UnlockStateForLoop();
    return running;
}

// Applies one whole reply, unless runFlag has been cleared meanwhile.
// Returns false when the loop must stop.
bool ApplyReply(const SimulatorState& reply) {
    LockStateForLoop();
    if (!runFlag) {
        UnlockStateForLoop();
        return false;
    }
    firstReplySeen = true;
    std::memcpy(&snapshot, &reply, sizeof snapshot);
    if (snapshot.eventPending != 0) {
        // The host may answer this text by calling back into the library
        // on this thread; the state mark set by LockStateForLoop lets it.
        DeliverFormatted("new event happen! type = %d", snapshot.event.type);
        std::lock_guard<std::mutex> events(eventLock);
        try {
            eventQueue.push_back(snapshot.event);
        } catch (const std::bad_alloc&) {
            // Out of memory: this event is lost, the session goes on.
        }
    }
    UnlockStateForLoop();
    return true;
}

// One exchange; returns false when the loop must stop.
bool RunOneCycle(SimulatorState& reply) {
    SleepMilliseconds(kCyclePauseMs);

    SyncRequest request = BuildSyncRequest(requestedOrigin.load(std::memory_order_relaxed));
    SocketHandle socket = SocketOpenStream();
    SocketPrepareForExchange(socket);
    currentSocket.store(socket);

    // Tested after the socket is published: shut-down clears runFlag before
    // it takes the socket, so either it finds this socket to close or this
    // test finds runFlag cleared. Without that order a loop could block in a
    // receive that nobody will ever wake.
    if (!RunFlagStillSet()) return false;

    // After each blocking call: once shut-down has taken the socket, its
    // handle may already belong to another socket of the host, so the loop
    // touches it no more and goes straight to the stop test.
    SocketConnect(socket, serverAddress);  // a failed connect shows as a failed send
    if (currentSocket.load() != socket) return RunFlagStillSet();

    long sent = SocketSend(socket, &request, sizeof request);
    if (currentSocket.load() != socket) return RunFlagStillSet();
    if (sent < 0) {
        int error = SocketLastError();
        SocketCloseSlot(currentSocket);
        DeliverFormatted("send failed with error: %d, skip this transmit\n", error);
        return true;
    }

    // Only a whole reply counts: a reply cut short would otherwise mix with
    // the previous one in the buffer and queue its event a second time.
    bool whole = SocketReceiveWhole(socket, &reply, sizeof reply, &currentSocket);
    if (currentSocket.load() != socket) return RunFlagStillSet();
    if (!whole) {
        SocketCloseSlot(currentSocket);
        return true;
    }

    bool keepRunning = ApplyReply(reply);
    SocketCloseSlot(currentSocket);
    return keepRunning;
}

}  // namespace

void RunSyncLoop() {
    MarkReceiveThread();
    // Reused every cycle: the loop allocates nothing while it runs.
    SimulatorState reply;
    std::memset(&reply, 0, sizeof reply);

    while (RunOneCycle(reply)) {
    }

    SocketCloseSlot(currentSocket);
    DeliverText("receive thread Quit!");
    NoteLoopEnded();
}

}  // namespace krn
