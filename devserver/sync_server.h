// The one device-side server of the sync protocol, shared by the simulator,
// the tests and the benchmarks: one connection per exchange, a 24-byte
// request in, one 728-byte state out (or one of the faults below), then the
// connection is closed. Exchanges are served one at a time, on the server's
// own thread, in the order their requests arrive: connections whose request
// has not come yet wait beside them (kMaxPending of them, each with its own
// deadline), so that one that sends nothing never holds up a host whose
// request is in. What each reply holds, and which fault an exchange gets, is
// the user's: a responder called once per exchange decides both.
#pragma once

#include "Korrin_Simulator.h"
#include "netio.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devserver {

// The faults an exchange can have: one vocabulary for every user, from the
// mildest to the most severe.
enum class Fault {
    None,        // the whole reply at once
    Pieces,      // the whole reply in pieces of `bytes`, `delayMs` apart
    CloseEarly,  // the first `bytes` of the reply (0: none), then, after `delayMs`, a close
    Reset,       // no reply; `delayMs` (30 when 0) after the request, an abortive close
    Hang,        // no reply; the connection is held for `hangMs` (0: until released or the peer closes)
};

// What to do with one exchange.
struct Plan {
    Fault fault = Fault::None;
    std::size_t bytes = 0;
    unsigned delayMs = 0;
    unsigned hangMs = 0;
};

// What a user sets once for the plans of every exchange.
struct PlanSettings {
    unsigned hangMs = 1000;     // a hang holds the connection this long; 0 until the peer closes
    unsigned pieceDelayMs = 1;  // pause between the pieces of a reply
};

// Every fault kind once, in the order of Fault. The simulator's command line
// (--fault-NAME), its statistics and report line, the page's toggles and
// the control API take their names and their plans from here, so a new
// kind is one entry plus what SyncServer does with it. Where several kinds
// apply to one exchange, the more severe (further down) wins: the shares are
// drawn from the last entry back, and a toggle further down goes first.
struct FaultKindInfo {
    Fault fault;
    const char* name;   // in statistics, the report line, the page, --fault-NAME
    const char* share;  // --fault-NAME's help, a share of the exchanges drawn for it; nullptr: no share
    bool toggle;        // switched on by hand from the page or the control API, held until switched off
    // The plan of an exchange given this kind; `draw` is a number drawn for
    // that exchange (the size of its pieces, where it is cut).
    Plan (*plan)(std::uint64_t draw, const PlanSettings& settings);
};

inline constexpr FaultKindInfo kFaultTable[] = {
    {Fault::None, "none", nullptr, false, [](std::uint64_t, const PlanSettings&) { return Plan{}; }},
    {Fault::Pieces, "pieces", "Share of replies sent in small pieces (1 to 64 bytes) with pauses", true,
     [](std::uint64_t draw, const PlanSettings& s) {
         return Plan{Fault::Pieces, 1 + static_cast<std::size_t>(draw % 64), s.pieceDelayMs, 0};
     }},
    {Fault::CloseEarly, "close-early", "Share of exchanges closed after part of the reply (0 to 727 bytes)", false,
     [](std::uint64_t draw, const PlanSettings&) {
         return Plan{Fault::CloseEarly, static_cast<std::size_t>(draw % 728), 0, 0};
     }},
    {Fault::Reset, "reset", "Share of exchanges that the server resets instead of replying", true,
     [](std::uint64_t, const PlanSettings&) {
         return Plan{Fault::Reset, 0, 0, 0};
     }},
    {Fault::Hang, "hang", "Share of exchanges that get no reply: the connection is held, then closed", true,
     [](std::uint64_t, const PlanSettings& s) {
         return Plan{Fault::Hang, 0, 0, s.hangMs};
     }},
};
inline constexpr int kFaultKinds = static_cast<int>(sizeof kFaultTable / sizeof kFaultTable[0]);

constexpr bool FaultTableInOrder() {
    for (int i = 0; i < kFaultKinds; ++i) {
        if (static_cast<int>(kFaultTable[i].fault) != i) return false;
    }
    return true;
}
static_assert(FaultTableInOrder(), "kFaultTable lists the kinds in the order of Fault");

inline const FaultKindInfo& FaultInfo(Fault fault) { return kFaultTable[static_cast<int>(fault)]; }
inline const char* FaultName(Fault fault) { return FaultInfo(fault).name; }

// Whether a request starts with the protocol's prefix 5B 72 0A 00.
bool HasRequestPrefix(const SyncRequest& request);
// "5B 72 0A 00" for the first four bytes of a request.
std::string RequestPrefixHex(const SyncRequest& request);

// Accepted connections whose request is not whole yet, at most; past it the
// one accepted first is closed to make room for the newcomer.
inline constexpr std::size_t kMaxPending = 8;

struct ServerOptions {
    std::string ip = "127.0.0.1";
    std::uint16_t port = 8000;  // 0 picks a free one
    // A connection whose request is not in within this of its accept is
    // closed; 0 waits for as long as the connection lasts (or until it makes
    // room, kMaxPending).
    int requestTimeoutMs = 2000;
    // After a whole reply, wait (briefly) for the peer to close first, so
    // that no TIME_WAIT entries pile up on this side over long runs.
    bool peerClosesFirst = false;
    // While this answers true, accepted connections are held unanswered, as
    // a device that stops responding would hold them.
    std::function<bool()> paused;
    // Notes on refused or failed exchanges (one line each, no line end).
    std::function<void(const std::string&)> log;
    // Called first on the server's thread.
    std::function<void()> onThreadStart;
};

class SyncServer {
public:
    // Fills `reply` for exchange number `exchange` (from 0) and says what to
    // do with it. Called on the server's thread, just before the reply goes
    // out.
    using Responder = std::function<Plan(const SyncRequest& request, std::uint64_t exchange, SimulatorState* reply)>;
    // Told of each exchange before its connection is closed: whether the
    // whole reply went out.
    using Finisher = std::function<void(std::uint64_t exchange, const SyncRequest& request, const SimulatorState& reply,
                                        const Plan& plan, bool whole)>;

    SyncServer() = default;
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    // Listens and serves on a thread of its own; false with a message when
    // it can't listen.
    bool Start(const ServerOptions& options, Responder responder, Finisher finisher, std::string* error);
    // Listens on `port` at a loopback address of its own (127.x.y.z), so
    // that servers on the same fixed port can run side by side.
    bool StartOnOwnLoopback(ServerOptions options, Responder responder, Finisher finisher, std::string* error);
    // Ends the exchange in progress and stops listening (later connects are
    // refused); idempotent.
    void Stop();

    const std::string& Address() const { return options_.ip; }
    std::uint16_t Port() const { return port_; }

    // Lets every hanging exchange go (its connection is closed).
    void ReleaseHangs();
    std::uint64_t Connections() const { return connections_.load(); }
    // Exchanges begun: connections that delivered a whole, well-formed request.
    std::uint64_t Exchanges() const { return exchanges_.load(); }
    // Whole replies sent. Counted just before the last bytes go out (and
    // taken back if that send fails): the peer may take them and go on before
    // this thread runs again, and must find its reply counted.
    std::uint64_t WholeReplies() const { return wholeReplies_.load(); }
    // Connections closed for a request that was late, cut short or badly
    // prefixed.
    std::uint64_t BadRequests() const { return badRequests_.load(); }
    int Hanging() const;
    bool WaitForHang(int timeoutMs) const;

private:
    // An accepted connection whose request is not whole yet.
    struct Pending {
        netio::Socket socket = netio::kInvalid;
        std::uint64_t deadline = 0;  // NowNanoseconds; ~0 for none
        std::size_t got = 0;         // bytes of `request` in
        SyncRequest request{};
    };

    void Serve();
    // The next connection of the backlog, or kInvalid when none could be
    // taken now.
    netio::Socket TakeConnection();
    // Accepts what waits in the backlog into pending_.
    void AcceptPending();
    // Reads what came on pending_[index]; true when its request is whole
    // and good (it leaves pending_ then, into *request and *connection).
    bool ReadPending(std::size_t index, SyncRequest* request, netio::Socket* connection);
    // Closes pending_[index], counted as a bad request, with a note.
    void DropPending(std::size_t index, const std::string& note);
    // A request's deadline for a connection accepted now.
    std::uint64_t Deadline() const;
    void Exchange(netio::Socket connection, const SyncRequest& request);
    // Closes a connection, keeping its descriptor as the reserve when that
    // was given out.
    void Release(netio::Socket connection, bool reset = false);
    bool SendReply(netio::Socket connection, const SimulatorState& reply, const Plan& plan);
    void Hang(netio::Socket connection, unsigned hangMs);
    void AwaitPeerClose(netio::Socket connection);
    void Note(const std::string& text) const;

    ServerOptions options_;
    Responder responder_;
    Finisher finisher_;
    std::uint16_t port_ = 0;
    netio::Socket listener_ = netio::kInvalid;
    // Given back to the system when it has no descriptor left (see
    // TakeConnection); the server's thread alone uses it once started.
    netio::Socket reserve_ = netio::kInvalid;
    bool outOfDescriptors_ = false;
    // Server thread only, in the order of accept.
    std::vector<Pending> pending_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> exchanges_{0};
    std::atomic<std::uint64_t> wholeReplies_{0};
    std::atomic<std::uint64_t> badRequests_{0};

    mutable std::mutex hangMutex_;
    mutable std::condition_variable hangChanged_;
    std::uint64_t releaseGeneration_ = 0;
    int hanging_ = 0;
};

}  // namespace devserver
