// Session start-up and shut-down.
//
// Neither ever waits for a sync loop, nor therefore for a host callback that
// a loop may be in: a loop belongs to one generation of the session and
// stops touching shared state by itself once that generation is over (see
// state/state.h). Start-up claims the session under stateLock, so that two
// start-ups at once cannot both start a loop, and a shut-down that comes
// while a start-up is under way ends that start-up's session too.
#include "Korrin_Simulator.h"

#include "debug.h"
#include "diagnostics/diagnostics.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "session/usb.h"
#include "state/state.h"
#include "sync/sync_loop.h"

#include <chrono>
#include <new>

namespace krn {
namespace {

constexpr std::uint16_t kNetworkPort = 8000;
// The wait for the first reply: as long as 201 checks 5 ms apart, but it
// ends as soon as the loop signals the first reply.
constexpr std::chrono::milliseconds kFirstReplyWait{201 * 5};

// Settles the server address; returns 0, or the result code to give up with.
int PrepareServerAddress(std::int32_t mode, const char* address, Ipv4Endpoint* endpoint) {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    if (mode == KRN_MODE_USB) {
        int failure = PrepareUsbServer(&ip, &port);
        if (failure != KRN_INIT_OK) return failure;
    } else {
        // A text that is not an IPv4 address is refused like an empty one,
        // rather than connecting wherever an earlier session pointed.
        if (address == nullptr || address[0] == '\0') return KRN_INIT_BAD_ADDRESS;
        if (!ParseIpv4Address(address, &ip)) return KRN_INIT_BAD_ADDRESS;
        port = kNetworkPort;
    }
    endpoint->family = kAddressFamilyIpv4;
    endpoint->portNetworkOrder = HostToNetwork16(port);
    endpoint->addressNetworkOrder = ip;
    return KRN_INIT_OK;
}

// Releases the session's hold on the network layer and the timer
// resolution taken with it.
void ReleaseSessionNetwork() {
    NetCleanup();
    EndSessionTiming();
}

// Whether start-up's claim of `generation` still stands. Requires stateLock.
bool ClaimStands(std::uint64_t generation) {
    return sessionPhase == SessionPhase::Starting && sessionGeneration == generation;
}

// Gives up a claim that nothing else has ended (start-up failed before its
// loop ran). Takes stateLock.
void DropClaim(std::uint64_t generation) {
    LockState();
    if (ClaimStands(generation)) sessionPhase = SessionPhase::Idle;
    UnlockState();
}

// Starts the loop of `generation` on its own thread, which sets up its own
// wake signal and hold on the network layer during its first pause. False
// when it could not; nothing is left running then. Requires stateLock, with
// the claim standing.
bool StartLoopLocked(std::uint64_t generation, const Ipv4Endpoint& endpoint) {
    KRN_ASSERT(StateHeldByMe() && ClaimStands(generation));
    auto* start = new (std::nothrow) LoopStart{generation, endpoint};
    if (start == nullptr) return false;
    firstReplySeen = false;
    runFlag = true;
    KRN_ASSERT(!loopWakeSet);  // set by the loop once it has opened its own
    NoteLoopStarting();
    if (StartDetachedThread(RunSyncLoop, start)) return true;
    NoteLoopEnded();
    runFlag = false;
    delete start;
    return false;
}

// Waits for the first reply of `generation`'s loop. Returns 0 with the
// session active, or 4 with this start-up's generation ended.
int WaitForFirstReply(std::uint64_t generation) {
    auto deadline = std::chrono::steady_clock::now() + kFirstReplyWait;
    LockState();
    for (;;) {
        if (!ClaimStands(generation)) {
            // A shut-down came meanwhile and ended this generation.
            UnlockState();
            return KRN_INIT_NO_REPLY;
        }
        // Applied, its event queued with it.
        if (firstReplySeen) {
            sessionPhase = SessionPhase::Active;
            sessionActive.store(true);
            UnlockState();
            return KRN_INIT_OK;
        }
        if (!WaitForStateChangeUntil(deadline) && std::chrono::steady_clock::now() >= deadline) break;
    }
    // One loop at a time: the loop that this start-up gave up on ends.
    if (ClaimStands(generation)) {
        EndGenerationLocked();
        sessionPhase = SessionPhase::Idle;
    }
    UnlockState();
    return KRN_INIT_NO_REPLY;
}

}  // namespace
}  // namespace krn

using namespace krn;

extern "C" KRN_API int32_t KRN_Init_S(int32_t mode, const char* address) {
    // Called back from a loop's own thread: a loop is running, so a session
    // is active or starting.
    if (OnReceiveThread()) return KRN_INIT_ALREADY_ACTIVE;
    if (sessionActive.load()) return KRN_INIT_ALREADY_ACTIVE;

    LockState();
    if (sessionPhase != SessionPhase::Idle) {
        UnlockState();
        return KRN_INIT_ALREADY_ACTIVE;
    }
    sessionPhase = SessionPhase::Starting;
    std::uint64_t generation = ++sessionGeneration;
    UnlockState();

    int error = NetStartup();
    if (error != 0) {
        DropClaim(generation);
        DeliverFormatted("WSAStartup failed with error: %d\n", error);
        return KRN_INIT_NETWORK_START_FAILED;
    }
    // Paired with the session's hold on the network layer: ended wherever
    // start-up or shut-down releases that.
    BeginSessionTiming();

    Ipv4Endpoint endpoint{};
    int failure = PrepareServerAddress(mode, address, &endpoint);
    if (failure != KRN_INIT_OK) {
        DropClaim(generation);
        ReleaseSessionNetwork();
        return failure;
    }

    LockState();
    if (!ClaimStands(generation)) {
        // Shut down while the debug bridge ran: there is no session to start.
        UnlockState();
        ReleaseSessionNetwork();
        return KRN_INIT_NO_REPLY;
    }
    serverAddress = endpoint;
    bool started = StartLoopLocked(generation, endpoint);
    if (!started) sessionPhase = SessionPhase::Idle;
    UnlockState();
    if (!started) {
        ReleaseSessionNetwork();
        return KRN_INIT_NO_REPLY;
    }

    int result = WaitForFirstReply(generation);
    if (result != KRN_INIT_OK) {
        ReleaseSessionNetwork();
    }
    return result;
}

extern "C" KRN_API void KRN_Quit_S(void) {
    DeliverText("KRN_Quit_S");
    LockState();
    bool wasActive = sessionPhase == SessionPhase::Active;
    // Ends a session that is active or still starting; the loop is woken and
    // winds down by itself, and a start-up under way returns non-zero.
    EndGenerationLocked();
    sessionPhase = SessionPhase::Idle;
    sessionActive.store(false);
    UnlockState();
    // The session's hold on the network layer; the loop keeps its own until
    // it ends, so nothing is pulled from under a socket it still owns.
    if (wasActive) {
        ReleaseSessionNetwork();
    }
}
