// Session start-up and shut-down.
#include "Korrin_Simulator.h"

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "session/diagnostics.h"
#include "session/usb.h"
#include "state/state.h"
#include "sync/sync_loop.h"

namespace krn {
namespace {

constexpr std::uint16_t kNetworkPort = 8000;
constexpr unsigned kReplyCheckPauseMs = 5;
constexpr int kReplyChecks = 201;

void ClearRunFlag() {
    bool acquired = AcquireState();
    runFlag = false;
    ReleaseState(acquired);
}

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

bool WaitForFirstReply() {
    for (int check = 0; check < kReplyChecks; ++check) {
        SleepMilliseconds(kReplyCheckPauseMs);
        std::lock_guard<std::mutex> guard(stateLock);
        if (firstReplySeen) {
            sessionActive.store(true);
            return true;
        }
    }
    return false;
}

// Ends the loop that start-up started and gave up on: one loop at a time.
void StopOwnLoop() {
    ClearRunFlag();
    SocketCloseSlot(currentSocket);
    WaitForLoopsToEnd();
}

}  // namespace
}  // namespace krn

using namespace krn;

extern "C" KRN_API int32_t KRN_Init_S(int32_t mode, const char* address) {
    // Called back from the loop's own thread, a loop is running, so a session
    // is active or starting; waiting here would wait for this very thread.
    if (OnReceiveThread()) return KRN_INIT_ALREADY_ACTIVE;
    if (sessionActive.load()) return KRN_INIT_ALREADY_ACTIVE;

    int error = NetStartup();
    if (error != 0) {
        DeliverFormatted("WSAStartup failed with error: %d\n", error);
        return KRN_INIT_NETWORK_START_FAILED;
    }
    // Paired like the network layer: ended wherever NetCleanup is called.
    BeginSessionTiming();

    // A loop from the last session may still be winding down; it reads
    // serverAddress, runFlag and currentSocket, so it must be gone first.
    WaitForLoopsToEnd();

    Ipv4Endpoint endpoint{};
    int failure = PrepareServerAddress(mode, address, &endpoint);
    if (failure != KRN_INIT_OK) {
        NetCleanup();
        EndSessionTiming();
        return failure;
    }
    serverAddress = endpoint;

    firstReplySeen = false;
    runFlag = true;
    NoteLoopStarting();
    if (!StartDetachedThread(RunSyncLoop)) {
        NoteLoopEnded();
        runFlag = false;
        NetCleanup();
        EndSessionTiming();
        return KRN_INIT_NO_REPLY;
    }

    if (WaitForFirstReply()) return KRN_INIT_OK;

    StopOwnLoop();
    NetCleanup();
    EndSessionTiming();
    return KRN_INIT_NO_REPLY;
}

extern "C" KRN_API void KRN_Quit_S(void) {
    DeliverText("KRN_Quit_S");
    // From the loop's event text the calling thread holds stateLock already;
    // ClearRunFlag then writes the flag without asking for it again.
    ClearRunFlag();
    if (sessionActive.load()) {
        SocketCloseSlot(currentSocket);
        NetCleanup();
        EndSessionTiming();
    }
    sessionActive.store(false);
}
