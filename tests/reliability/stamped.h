// Replies stamped with their exchange's sequence number in every field, a
// server that logs which of them went out whole, and checkers that read the
// library through every query and fail on any state that no whole reply
// carried, that goes backwards, or that mixes two replies.
#pragma once

#include "Korrin_Simulator.h"
#include "test_server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace reltest {

// Generous: a loaded 2-core machine running eight Wine processes at once.
constexpr int kWaitMs = 30000;

// The stamp of exchange e is e + 1, so that the zero-filled state of load
// time carries no stamp of any reply.
inline std::uint32_t StampOf(std::uint64_t exchange) { return static_cast<std::uint32_t>(exchange + 1); }
inline unsigned char StampByte(std::uint32_t stamp) { return static_cast<unsigned char>(stamp & 0xFF); }

// Every byte field holds the stamp's low byte, every int32 and float the
// stamp itself (floats are exact up to 2^24), the axes (stamp, -stamp), the
// render model names "stamp <n>" and the event type the stamp. Neighbouring
// stamps therefore differ in every field, and a reply cut anywhere and mixed
// with an older one shows in whichever query reads across the cut.
SimulatorState StampedState(std::uint32_t stamp, std::int32_t origin, bool event);

// The stamp shared by all three pose records, or 0 when they are not all
// one whole stamped pose for `origin`.
std::uint32_t PoseStamp(const PoseRecord poses[3], std::int32_t origin);
// The stamp of a whole stamped event record, or 0.
std::uint32_t EventStamp(const EventRecord& record);

bool IsWholeFault(krntest::Fault fault);
std::string Describe(const krntest::Action& action);

// What the server does in one exchange, and whether its reply flags an event.
struct Step {
    krntest::Action action;
    bool event = false;
};
using Plan = std::function<Step(std::uint64_t exchange)>;

// The test server with stamped replies. With a log (the default) it keeps
// one byte per exchange and the plan may change at any time; without one
// the plan must be a fixed, pure function of the exchange, so that memory
// stays flat for runs of any length.
class StampedServer {
public:
    StampedServer();
    explicit StampedServer(Plan fixedPlan);
    ~StampedServer();

    bool Start();
    // Listens again at the same address after Stop().
    bool Restart();
    void Stop();
    // Log mode only.
    void SetPlan(Plan plan);

    const std::string& Address() const { return server_.Address(); }
    krntest::TestServer& Raw() { return server_; }

    // Whether the reply stamped `stamp` was planned whole and not known to
    // have failed. A reply counts as whole from just before it is sent, so
    // that a library fast enough to apply it before the send returns is
    // never blamed.
    bool WasWhole(std::uint32_t stamp) const;

    // Checks one polled event against the oldest event of a whole reply not
    // yet polled: the same stamp, or a message that says what went wrong
    // (lost, duplicated, reordered, torn or never sent whole).
    bool TakeEvent(const EventRecord& record, std::string* error);
    std::size_t EventsOutstanding() const;

    std::uint64_t Exchanges() const { return server_.Exchanges(); }
    std::uint64_t WholeReplies() const { return wholeReplies_.load(); }
    std::uint64_t FaultExchanges() const { return faults_.load(); }
    std::uint64_t EventsSentWhole() const { return eventsSent_.load(); }
    std::uint64_t EventsTaken() const { return eventsTaken_.load(); }
    // Replies planned whole whose send failed: only a library that closed
    // its end mid-reply (shut-down) can cause one.
    std::uint64_t WholeSendFailures() const { return wholeFailures_.load(); }
    // The stamp of the last exchange begun, 0 before any.
    std::uint32_t LastStamp() const { return lastStamp_.load(); }

private:
    enum : unsigned char { kUnknown = 0, kPlannedWhole, kFault, kFailedWhole };

    void Install();
    krntest::Action OnAction(std::uint64_t exchange);
    void OnDone(std::uint64_t exchange, const krntest::Action& action, bool whole);

    krntest::TestServer server_;
    const bool keepLog_;
    Plan fixedPlan_;

    mutable std::mutex mutex_;
    Plan plan_;
    std::vector<unsigned char> log_;
    std::deque<std::uint32_t> expectedEvents_;
    bool pendingEvent_ = false;  // server thread only: the current reply's flag

    std::atomic<std::uint64_t> wholeReplies_{0};
    std::atomic<std::uint64_t> faults_{0};
    std::atomic<std::uint64_t> eventsSent_{0};
    std::atomic<std::uint64_t> eventsTaken_{0};
    std::atomic<std::uint64_t> wholeFailures_{0};
    std::atomic<std::uint32_t> lastStamp_{0};
};

// One host thread's view: reads every query in turn and checks that each
// value comes from a whole reply and that no value is older than one read
// before it (the snapshot only moves forward). Values of one byte carry
// only the stamp's low byte; they are checked against the whole replies
// between the full stamps read around them. A connected flag may also be 0
// once this view has seen no newer reply for half the library's silence
// time (the flag turns 0 a second after the last whole reply, which this
// view may have seen a little late).
class StampChecker {
public:
    explicit StampChecker(const StampedServer& server, std::int32_t origin = 0) : server_(&server), origin_(origin) {}
    // One round of every query. False, with *error, on the first fault.
    bool Round(std::string* error);
    std::uint32_t LastSeen() const { return last_; }
    std::uint64_t Rounds() const { return rounds_; }

private:
    bool Full(std::uint32_t stamp, const std::string& what, std::string* error);
    void Byte(unsigned char value, const char* what) { bytes_.push_back({value, what}); }

    struct PendingByte {
        unsigned char value;
        const char* what;
    };
    const StampedServer* server_;
    std::int32_t origin_;
    std::uint32_t last_ = 0;
    // When this view first saw the stamp last_.
    std::chrono::steady_clock::time_point lastNewStamp_ = std::chrono::steady_clock::now();
    std::uint64_t rounds_ = 0;
    std::vector<PendingByte> bytes_;
};

// Counts the library's texts without keeping them, so that long runs stay
// flat in memory. One tally per process.
struct TextTally {
    std::atomic<std::uint64_t> sendFailed{0};
    std::atomic<std::uint64_t> newEvent{0};
    std::atomic<std::uint64_t> receiveQuit{0};
    std::atomic<std::uint64_t> shutDown{0};
    std::atomic<std::uint64_t> other{0};
    // Event texts whose type was not above the one before: an event
    // announced twice or out of order.
    std::atomic<std::uint64_t> eventTextOutOfOrder{0};
    std::atomic<std::int64_t> lastEventType{-1};
    // Called after counting, on the delivering thread, if set.
    std::atomic<void (*)(const char*)> hook{nullptr};
};
TextTally& Tally();
// A PrintCallback that feeds Tally().
void TallyText(const char* text);
// Installs TallyText in the library linked to this test.
void CountTexts();
bool WaitForCount(const std::atomic<std::uint64_t>& counter, std::uint64_t atLeast, int timeoutMs);

// A thread that runs `body` until told to stop, for query and poll loops.
class Runner {
public:
    explicit Runner(std::function<void(const std::atomic<bool>& stop)> body);
    ~Runner();
    void Stop();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An unsigned setting from the environment, or `fallback`.
std::uint64_t EnvCount(const char* name, std::uint64_t fallback);

// Ends the session and waits for its loop's "receive thread Quit!";
// returns the milliseconds it took, or -1 when it did not come.
long QuitAndWait(int timeoutMs = kWaitMs);

}  // namespace reltest
