#include "server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace devsim {
namespace {

constexpr unsigned char kPrefix[4] = {0x5B, 0x72, 0x0A, 0x00};
constexpr int kPollMs = 20;

std::string Hex(const unsigned char* bytes, std::size_t length) {
    std::string out;
    char piece[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        out += piece;
    }
    return out;
}

}  // namespace

DeviceServer::DeviceServer(Scenario scenario, ServerOptions options)
    : scenario_(std::move(scenario)), options_(std::move(options)), plan_(options_.faults) {
    // Events before the start time are not owed to anyone; one exactly at
    // it is.
    if (!options_.clock) lastEventTime_ = options_.startAt - 1e-9;
}

DeviceServer::~DeviceServer() { Stop(); }

bool DeviceServer::Start(std::string* error) {
    listener_ = netio::StartListening(options_.ip, options_.port, 64, error);
    if (listener_ == netio::kInvalid) return false;
    port_ = netio::LocalPort(listener_);
    startNs_ = netio::NowNanoseconds();
    stopping_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void DeviceServer::Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    netio::CloseIfOpen(&listener_);
}

ServerStats DeviceServer::Stats() const {
    std::lock_guard<std::mutex> guard(statsMutex_);
    return stats_;
}

double DeviceServer::SecondsSinceStart() const {
    return static_cast<double>(netio::NowNanoseconds() - startNs_) / 1e9;
}

double DeviceServer::RunningTime() const {
    if (options_.clock) return options_.clock();
    return options_.startAt + SecondsSinceStart() * options_.timeScale;
}

void DeviceServer::Note(const std::string& text) const {
    if (options_.log) options_.log(text);
}

SimulatorState DeviceServer::MakeReply(double t, std::int32_t origin) {
    SimulatorState reply;
    if (options_.source) {
        std::vector<EventRecord> events;
        reply = options_.source->StateAt(t, origin, &events);
        pending_.insert(pending_.end(), events.begin(), events.end());
    } else {
        reply = Evaluate(scenario_, t, origin);
    }
    if (!options_.source && t > lastEventTime_) {
        for (const EventOccurrence& o : EventsBetween(scenario_, lastEventTime_, t)) {
            pending_.push_back(MakeEventRecord(scenario_.events[o.index]));
        }
        lastEventTime_ = t;
    }
    if (!pending_.empty()) {
        reply.eventPending = 1;
        reply.event = pending_.front();
        pending_.pop_front();
    }
    return reply;
}

void DeviceServer::Serve() {
    bool wasPaused = false;
    while (!stopping_) {
        // Polled rather than blocked in accept, so that Stop needs no trick
        // to wake this thread on either OS.
        if (!netio::WaitReadable(listener_, kPollMs)) continue;
        netio::Socket connection = netio::Accept(listener_);
        if (connection == netio::kInvalid) continue;
        {
            std::lock_guard<std::mutex> guard(statsMutex_);
            ++stats_.connections;
        }
        // A pause holds the accepted connection (and those in the backlog)
        // unanswered, as a device that stops responding would.
        while (!stopping_ && plan_.PausedAt(SecondsSinceStart())) {
            if (!wasPaused) {
                wasPaused = true;
                {
                    std::lock_guard<std::mutex> guard(statsMutex_);
                    stats_.paused = true;
                }
                Note("paused for " + std::to_string(options_.faults.pauseFor) + " s");
            }
            netio::SleepMilliseconds(kPollMs);
        }
        if (wasPaused && !plan_.PausedAt(SecondsSinceStart())) {
            std::lock_guard<std::mutex> guard(statsMutex_);
            if (stats_.paused) {
                stats_.paused = false;
                Note("pause over");
            }
        }
        if (!stopping_) Exchange(connection);
        else netio::Close(connection);
    }
}

bool DeviceServer::ReadRequest(netio::Socket connection, SyncRequest* request) {
    auto* at = reinterpret_cast<unsigned char*>(request);
    std::size_t got = 0;
    std::uint64_t deadline = netio::NowNanoseconds() + static_cast<std::uint64_t>(options_.requestTimeoutMs) * 1000000ull;
    while (got < sizeof *request) {
        if (stopping_) return false;
        if (!netio::WaitReadable(connection, kPollMs)) {
            if (netio::NowNanoseconds() >= deadline) {
                Note("no whole request within " + std::to_string(options_.requestTimeoutMs) + " ms (" +
                     std::to_string(got) + " of 24 bytes); connection closed");
                return false;
            }
            continue;
        }
        long n = netio::Receive(connection, at + got, sizeof *request - got);
        if (n <= 0) {
            Note("connection ended after " + std::to_string(got) + " of 24 request bytes; closed");
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(request->requestPrefix, kPrefix, sizeof kPrefix) != 0) {
        Note("bad request prefix " + Hex(request->requestPrefix, 4) + " (expected 5B 72 0A 00); connection closed");
        return false;
    }
    return true;
}

void DeviceServer::Hang(netio::Socket connection) {
    std::uint64_t limit = options_.faults.hangMs == 0
                              ? ~std::uint64_t{0}
                              : netio::NowNanoseconds() + static_cast<std::uint64_t>(options_.faults.hangMs) * 1000000ull;
    while (!stopping_ && netio::NowNanoseconds() < limit) {
        if (netio::WaitReadable(connection, kPollMs)) {
            char probe[64];
            if (netio::Receive(connection, probe, sizeof probe) <= 0) return;  // the peer gave up
        }
    }
}

void DeviceServer::Exchange(netio::Socket connection) {
    SyncRequest request;
    if (!ReadRequest(connection, &request)) {
        if (!stopping_) {
            std::lock_guard<std::mutex> guard(statsMutex_);
            ++stats_.badRequests;
        }
        netio::Close(connection);
        return;
    }
    double t = RunningTime();
    SimulatorState reply = MakeReply(t, request.originModel);
    FaultDecision fault = plan_.Decide(exchanges_++);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reply);

    bool whole = false;
    switch (fault.kind) {
        case FaultKind::None:
            whole = netio::SendAll(connection, bytes, sizeof reply);
            break;
        case FaultKind::Pieces: {
            whole = true;
            for (std::size_t at = 0; at < sizeof reply && whole && !stopping_; at += fault.pieceBytes) {
                std::size_t length = std::min(fault.pieceBytes, sizeof reply - at);
                whole = netio::SendAll(connection, bytes + at, length);
                if (at + length < sizeof reply) netio::SleepMilliseconds(options_.faults.pieceDelayMs);
            }
            whole = whole && !stopping_;
            break;
        }
        case FaultKind::CloseEarly:
            if (fault.cutBytes > 0) netio::SendAll(connection, bytes, fault.cutBytes);
            break;
        case FaultKind::Hang:
            Hang(connection);
            break;
        case FaultKind::Reset:
            // The peer must already wait in its receive: a reset that comes
            // before it is sometimes reported as a clean end of stream.
            netio::SleepMilliseconds(30);
            break;
    }
    if (!whole && reply.eventPending) pending_.push_front(reply.event);
    {
        // Counted before the close, so that a peer that has seen the end
        // of its exchange finds it in the figures.
        std::lock_guard<std::mutex> guard(statsMutex_);
        stats_.lastOrigin = request.originModel;
        stats_.anyRequest = true;
        stats_.scenarioTime = t;
        if (fault.kind != FaultKind::None) ++stats_.faults[static_cast<int>(fault.kind)];
        if (whole) {
            ++stats_.replies;
            if (reply.eventPending) ++stats_.eventsSent;
        }
    }
    if (fault.kind == FaultKind::Reset) {
        netio::Reset(connection);
    } else {
        netio::Close(connection);
    }
}

}  // namespace devsim
