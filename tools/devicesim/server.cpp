#include "server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace devsim {

DeviceServer::DeviceServer(Scenario scenario, ServerOptions options)
    : scenario_(std::move(scenario)), options_(std::move(options)), plan_(options_.faults) {
    // Events before the start time are not owed to anyone; one exactly at
    // it is.
    if (!options_.clock) lastEventTime_ = options_.startAt - 1e-9;
}

DeviceServer::~DeviceServer() { Stop(); }

bool DeviceServer::Start(std::string* error) {
    devserver::ServerOptions options;
    options.ip = options_.ip;
    options.port = options_.port;
    options.requestTimeoutMs = options_.requestTimeoutMs;
    options.log = options_.log;
    options.paused = [this] { return Paused(); };
    startNs_ = netio::NowNanoseconds();
    return core_.Start(
        options,
        [this](const SyncRequest& request, std::uint64_t, SimulatorState* reply) { return Respond(request, reply); },
        [this](std::uint64_t, const SyncRequest& request, const SimulatorState& reply, const devserver::Plan&,
               bool whole) { Finish(request, reply, whole); },
        error);
}

void DeviceServer::Stop() { core_.Stop(); }

ServerStats DeviceServer::Stats() const {
    std::lock_guard<std::mutex> guard(statsMutex_);
    ServerStats stats = stats_;
    stats.exchangeUnderWay = inFlight_;
    stats.connections = core_.Connections();
    stats.badRequests = core_.BadRequests();
    return stats;
}

double DeviceServer::SecondsSinceStart() const { return static_cast<double>(netio::NowNanoseconds() - startNs_) / 1e9; }

double DeviceServer::RunningTime() const {
    if (options_.control) return options_.control->GetPlayback()->Now();
    if (options_.clock) return options_.clock();
    return options_.startAt + SecondsSinceStart() * options_.timeScale;
}

void DeviceServer::Note(const std::string& text) const {
    if (options_.log) options_.log(text);
}

SimulatorState DeviceServer::Preview(std::int32_t origin) const {
    SimulatorState reply{};
    if (!options_.source) {
        reply = Evaluate(scenario_, RunningTime(), origin);
    } else {
        std::lock_guard<std::mutex> guard(statsMutex_);
        if (anyReply_) reply = latest_.state;
        reply.eventPending = 0;
    }
    if (options_.control) options_.control->Apply(origin, scenario_.floorHeight, &reply);
    return reply;
}

bool DeviceServer::LatestReply(ServedReply* reply) const {
    std::lock_guard<std::mutex> guard(statsMutex_);
    if (anyReply_) *reply = latest_;
    return anyReply_;
}

SimulatorState DeviceServer::MakeReply(double t, std::int32_t origin) {
    SimulatorState reply;
    if (options_.control) {
        // After a seek the events owed start from the new time: none from
        // before it, none twice.
        std::uint64_t seeks = options_.control->GetPlayback()->Seeks();
        if (seeks != seeksSeen_) {
            seeksSeen_ = seeks;
            pending_.clear();
            lastEventTime_ = t - 1e-9;
        }
    }
    std::vector<DueEvent> due;
    if (options_.source) {
        reply = options_.source->StateAt(t, origin, &due);
    } else {
        reply = Evaluate(scenario_, t, origin);
        if (t > lastEventTime_) {
            for (const EventOccurrence& o : EventsBetween(scenario_, lastEventTime_, t)) {
                due.push_back({o.time, MakeEventRecord(scenario_.events[o.index])});
            }
            lastEventTime_ = t;
        }
    }
    // What fell due since the previous request: all of it if a host asked
    // within a second of play time, only the last second's otherwise.
    // Events queued by earlier requests stay: a host was asking then.
    std::uint64_t dropped = 0;
    for (const DueEvent& e : due) {
        if (e.time < t - kEventMaxAge) {
            ++dropped;
        } else {
            pending_.push_back(e.record);
        }
    }
    if (dropped) {
        std::lock_guard<std::mutex> guard(statsMutex_);
        stats_.eventsDropped += dropped;
    }
    if (options_.control) {
        options_.control->Apply(origin, scenario_.floorHeight, &reply);
        for (const EventRecord& e : options_.control->TakeEvents()) pending_.push_back(e);
    }
    if (!pending_.empty()) {
        reply.eventPending = 1;
        reply.event = pending_.front();
        pending_.pop_front();
    }
    return reply;
}

// Asked by the core while it holds an accepted connection: a pause holds it
// (and those in the backlog) unanswered, as a device that stops responding
// would. Server thread only.
bool DeviceServer::Paused() {
    bool planned = plan_.PausedAt(SecondsSinceStart());
    bool paused = planned || (options_.control && options_.control->Faults().pause);
    if (paused != wasPaused_) {
        wasPaused_ = paused;
        {
            std::lock_guard<std::mutex> guard(statsMutex_);
            stats_.paused = paused;
        }
        if (paused) {
            Note(planned ? "paused for " + std::to_string(options_.faults.pauseFor) + " s"
                         : std::string("paused from the page"));
        } else {
            Note("pause over");
        }
    }
    return paused;
}

std::uint64_t DeviceServer::FirstReplyWith(std::uint64_t version) const {
    std::lock_guard<std::mutex> guard(statsMutex_);
    return stats_.replies + 1 + (inFlight_ && inFlightVersion_ < version ? 1 : 0);
}

bool DeviceServer::Delivered(std::uint64_t n) const {
    std::lock_guard<std::mutex> guard(statsMutex_);
    return anyRequestSeen_ && repliesBeforeLatestRequest_ >= n;
}

devserver::Plan DeviceServer::Respond(const SyncRequest& request, SimulatorState* reply) {
    {
        // The version first: whatever changed up to it is in what follows
        // (the time, the held values), so this reply carries it.
        std::lock_guard<std::mutex> guard(statsMutex_);
        inFlight_ = true;
        inFlightVersion_ = options_.control ? options_.control->Version() : 0;
        repliesBeforeLatestRequest_ = stats_.replies;
        anyRequestSeen_ = true;
        stats_.lastRequestNs = netio::NowNanoseconds();
    }
    exchangeTime_ = RunningTime();
    *reply = MakeReply(exchangeTime_, request.originModel);
    devserver::Plan plan = plan_.Decide(exchanges_);
    if (options_.control) plan = ManualFault(options_.control->Faults(), exchanges_, plan, options_.faults.plans);
    ++exchanges_;
    exchangeFault_ = plan.fault;
    return plan;
}

void DeviceServer::Finish(const SyncRequest& request, const SimulatorState& reply, bool whole) {
    // An event in a reply that did not go out whole is owed to the next one.
    if (!whole && reply.eventPending) pending_.push_front(reply.event);
    // Counted before the close, so that a peer that has seen the end of its
    // exchange finds it in the figures.
    std::lock_guard<std::mutex> guard(statsMutex_);
    inFlight_ = false;
    stats_.lastOrigin = request.originModel;
    stats_.anyRequest = true;
    stats_.scenarioTime = exchangeTime_;
    if (exchangeFault_ != FaultKind::None) ++stats_.faults[static_cast<int>(exchangeFault_)];
    if (whole) {
        latest_.state = reply;
        latest_.atNs = netio::NowNanoseconds();
        latest_.time = exchangeTime_;
        anyReply_ = true;
        ++stats_.replies;
        if (reply.eventPending) ++stats_.eventsSent;
    }
}

}  // namespace devsim
