// The device side of the sync protocol: one connection per exchange, a
// 24-byte request in, one 728-byte state out, then the connection is closed.
// Serves one exchange at a time, as the library sends them; other connections
// wait in the backlog meanwhile.
#pragma once

#include "control.h"
#include "faults.h"
#include "netio.h"
#include "sync_server.h"
#include "scenario.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

// An event of the scenario or a recording and the running time at which it
// fell due.
struct DueEvent {
    double time = 0;
    EventRecord record{};
};

// Events of the scenario or a recording that fell due more than this many
// seconds of running time (the play clock: paused, stepped or scaled as it
// is) before the request that would carry them are dropped and counted:
// nobody asked while they were news, and a host that comes later should not
// get a burst of old ones. Events sent through the page or the control API
// are kept until a reply carries them.
constexpr double kEventMaxAge = 1.0;

// Where the replies come from when not from the scenario (a replay): the
// state at running time t for a request with `origin`, without an event;
// the events that fell due since the last call are appended to *events.
// Called on the server's thread only.
class ReplySource {
public:
    virtual ~ReplySource() = default;
    virtual SimulatorState StateAt(double t, std::int32_t origin, std::vector<DueEvent>* events) = 0;
};

struct ServerOptions {
    std::string ip = "127.0.0.1";
    std::uint16_t port = 8000;
    double timeScale = 1;  // scenario seconds per second
    double startAt = 0;    // scenario time at the start
    FaultOptions faults;
    // Running scenario time of an exchange; by default the time since the
    // start, scaled. Tests set it to pin the time.
    std::function<double()> clock;
    // Notes on refused or failed exchanges (one line each, no line end).
    std::function<void(const std::string&)> log;
    // A connection whose request does not arrive within this is closed.
    int requestTimeoutMs = 2000;
    // Replies from here instead of the scenario (which then only names the
    // play); the server's event bookkeeping still hands each event to one
    // whole reply.
    std::shared_ptr<ReplySource> source;
    // Live control (the browser page): when set, its playback gives the
    // running time (instead of `clock`), its held values override every
    // reply, and its events and faults join the plan's.
    std::shared_ptr<Control> control;
};

// The latest reply sent whole, for displays.
struct ServedReply {
    SimulatorState state;
    std::uint64_t atNs = 0;  // netio::NowNanoseconds() when it went out
    double time = 0;         // running time it was made for
};

struct ServerStats {
    std::uint64_t connections = 0;    // accepted
    std::uint64_t replies = 0;        // whole replies sent
    std::uint64_t badRequests = 0;    // wrong prefix, cut short or late
    std::uint64_t eventsSent = 0;     // in whole replies
    std::uint64_t eventsDropped = 0;  // of the scenario or recording, due while no host asked (kEventMaxAge)
    std::int32_t lastOrigin = 0;      // of the latest good request
    bool anyRequest = false;
    // When the latest good request came (netio::NowNanoseconds), 0 before
    // any, and whether its exchange is still under way: a host that asks
    // but gets no whole reply (a fault holds it) is still a host.
    std::uint64_t lastRequestNs = 0;
    bool exchangeUnderWay = false;
    std::uint64_t faults[devserver::kFaultKinds] = {};  // by FaultKind
    double scenarioTime = 0;                            // running time of the latest exchange
    bool paused = false;
};

class DeviceServer {
public:
    DeviceServer(Scenario scenario, ServerOptions options);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Listens and starts serving on a thread of its own; false with a
    // message when it can't listen.
    bool Start(std::string* error);
    // Ends the exchange in progress and stops listening; idempotent.
    void Stop();

    const std::string& Address() const { return options_.ip; }
    std::uint16_t Port() const { return core_.Port(); }
    ServerStats Stats() const;
    // Running scenario time now (not looped; Scenario::LocalTime loops it).
    double RunningTime() const;
    const Scenario& GetScenario() const { return scenario_; }

    // The reply for a request with `origin` at running time t, with the
    // next due event (the server's own event bookkeeping advances; events
    // that fell due before t - kEventMaxAge are dropped).
    SimulatorState MakeReply(double t, std::int32_t origin);
    // The reply a request with `origin` would get now, without its event
    // (nothing is taken from the event bookkeeping). With a reply source,
    // the latest reply served (the source's state can't be asked twice).
    SimulatorState Preview(std::int32_t origin) const;
    // False until a reply has gone out whole.
    bool LatestReply(ServedReply* reply) const;

    // Replies are numbered from 1 as they go out whole. The number of the
    // first reply that carries every control change up to `version`
    // (Control::Version() just after the change): the next one, or the one
    // after it when a reply made before the change is on its way (if that
    // one fails, the change is already in an earlier reply than this).
    std::uint64_t FirstReplyWith(std::uint64_t version) const;
    // Whether reply n has gone out whole and a request has arrived since:
    // a host sends its next request only once it has applied the reply
    // before, so the host holds what reply n carried. Takes statsMutex_.
    bool Delivered(std::uint64_t n) const;

private:
    devserver::Plan Respond(const SyncRequest& request, SimulatorState* reply);
    void Finish(const SyncRequest& request, const SimulatorState& reply, bool whole);
    bool Paused();
    double SecondsSinceStart() const;
    void Note(const std::string& text) const;

    Scenario scenario_;
    ServerOptions options_;
    FaultPlan plan_;
    // Reads requests, carries each exchange's plan out, closes connections.
    devserver::SyncServer core_;
    std::uint64_t startNs_ = 0;
    // The exchange in progress, between Respond and Finish (server thread).
    double exchangeTime_ = 0;
    FaultKind exchangeFault_ = FaultKind::None;
    bool wasPaused_ = false;

    // Event bookkeeping: occurrences up to lastEventTime_ are in pending_ or
    // sent. An event goes out in one reply; when that reply is not sent whole
    // the event goes back to the front, so none is lost to a fault.
    double lastEventTime_ = -1;
    std::deque<EventRecord> pending_;
    std::uint64_t exchanges_ = 0;
    std::uint64_t seeksSeen_ = 0;

    mutable std::mutex statsMutex_;
    ServerStats stats_;
    // Under statsMutex_: an exchange between Respond and Finish, the control
    // version read before its reply was made, and the replies that had gone
    // out whole when the latest request arrived.
    bool inFlight_ = false;
    std::uint64_t inFlightVersion_ = 0;
    std::uint64_t repliesBeforeLatestRequest_ = 0;
    bool anyRequestSeen_ = false;
    ServedReply latest_;
    bool anyReply_ = false;
};

}  // namespace devsim
