#include "sync_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace devserver {
namespace {

constexpr unsigned char kPrefix[4] = {0x5B, 0x72, 0x0A, 0x00};
// How often the server's waits look at whether it is stopping.
constexpr int kPollMs = 20;
// How long a reply's connection waits for the peer to close first.
constexpr int kPeerCloseWaitMs = 1000;
// The pause after an accept that failed: the listener stays readable while
// the connection waits in the backlog, so trying again at once would spin.
constexpr unsigned kAcceptBackoffMs = 50;

std::uint64_t MillisecondsFromNow(unsigned ms) {
    return netio::NowNanoseconds() + static_cast<std::uint64_t>(ms) * 1000000ull;
}

}  // namespace

bool HasRequestPrefix(const SyncRequest& request) {
    return std::memcmp(request.requestPrefix, kPrefix, sizeof kPrefix) == 0;
}

std::string RequestPrefixHex(const SyncRequest& request) {
    std::string out;
    char piece[4];
    for (std::size_t i = 0; i < sizeof kPrefix; ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", request.requestPrefix[i]);
        out += piece;
    }
    return out;
}

SyncServer::~SyncServer() { Stop(); }

bool SyncServer::Start(const ServerOptions& options, Responder responder, Finisher finisher, std::string* error) {
    netio::Socket listener = netio::StartListening(options.ip, options.port, 64, error);
    if (listener == netio::kInvalid) return false;
    options_ = options;
    responder_ = std::move(responder);
    finisher_ = std::move(finisher);
    listener_ = listener;
    port_ = netio::LocalPort(listener_);
    reserve_ = netio::ReserveDescriptor();
    stopping_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

bool SyncServer::StartOnOwnLoopback(ServerOptions options, Responder responder, Finisher finisher, std::string* error) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        options.ip = netio::RandomLoopbackAddress();
        if (Start(options, responder, finisher, error)) return true;
    }
    return false;
}

void SyncServer::Stop() {
    stopping_ = true;
    ReleaseHangs();
    if (thread_.joinable()) thread_.join();
    netio::CloseIfOpen(&listener_);
    netio::CloseIfOpen(&reserve_);
}

void SyncServer::ReleaseHangs() {
    std::lock_guard<std::mutex> guard(hangMutex_);
    ++releaseGeneration_;
    hangChanged_.notify_all();
}

int SyncServer::Hanging() const {
    std::lock_guard<std::mutex> guard(hangMutex_);
    return hanging_;
}

bool SyncServer::WaitForHang(int timeoutMs) const {
    std::unique_lock<std::mutex> guard(hangMutex_);
    return hangChanged_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return hanging_ > 0; });
}

void SyncServer::Note(const std::string& text) const {
    if (options_.log) options_.log(text);
}

void SyncServer::Serve() {
    if (options_.onThreadStart) options_.onThreadStart();
    std::vector<netio::Socket> sockets;
    bool readable[kMaxPending + 1] = {};
    std::vector<netio::Socket> ready;
    std::uint64_t acceptAt = 0;  // after an accept that failed, not before this
    bool held = false;
    while (!stopping_) {
        // A pause holds the accepted connections (and those in the backlog)
        // unanswered, as a device that stops responding would; their
        // deadlines start again when it ends.
        if (!pending_.empty() && options_.paused && options_.paused()) {
            held = true;
            netio::SleepMilliseconds(kPollMs);
            continue;
        }
        if (held) {
            held = false;
            for (Pending& p : pending_) p.deadline = Deadline();
        }
        // Polled rather than blocked in accept, so that Stop needs no trick
        // to wake this thread on either OS.
        std::uint64_t now = netio::NowNanoseconds();
        bool listening = now >= acceptAt;
        sockets.clear();
        sockets.push_back(listener_);
        for (const Pending& p : pending_) sockets.push_back(p.socket);
        const netio::Socket* first = listening ? sockets.data() : sockets.data() + 1;
        std::size_t count = listening ? sockets.size() : sockets.size() - 1;
        bool* marks = listening ? readable : readable + 1;
        readable[0] = false;
        if (count == 0) {
            netio::SleepMilliseconds(kPollMs);
        } else {
            netio::WaitReadableAny(first, marks, count, kPollMs);
        }
        // Requests that have come, in the order of their connections; each
        // exchange whole before the next.
        ready.clear();
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (readable[i + 1]) ready.push_back(pending_[i].socket);
        }
        for (netio::Socket socket : ready) {
            if (stopping_) break;
            auto at = std::find_if(pending_.begin(), pending_.end(),
                                   [socket](const Pending& p) { return p.socket == socket; });
            if (at == pending_.end()) continue;
            SyncRequest request{};
            netio::Socket connection = netio::kInvalid;
            if (!ReadPending(static_cast<std::size_t>(at - pending_.begin()), &request, &connection)) continue;
            try {
                Exchange(connection, request);
            } catch (...) {
                // The responder's or the finisher's fault, this exchange's
                // alone: its connection is closed, and the port serves on.
                Note("an exchange's handler failed; connection closed");
                Release(connection);
            }
        }
        now = netio::NowNanoseconds();
        for (std::size_t i = pending_.size(); i-- > 0;) {
            if (now < pending_[i].deadline) continue;
            DropPending(i, "no whole request within " + std::to_string(options_.requestTimeoutMs) + " ms (" +
                               std::to_string(pending_[i].got) + " of 24 bytes); connection closed");
        }
        if (readable[0] && !stopping_) {
            netio::Socket connection = TakeConnection();
            if (connection == netio::kInvalid) {
                acceptAt = netio::NowNanoseconds() + static_cast<std::uint64_t>(kAcceptBackoffMs) * 1000000ull;
                continue;
            }
            ++connections_;
            Pending p;
            p.socket = connection;
            p.deadline = Deadline();
            pending_.push_back(p);
        }
    }
    while (!pending_.empty()) {
        Release(pending_.back().socket);
        pending_.pop_back();
    }
}

std::uint64_t SyncServer::Deadline() const {
    return options_.requestTimeoutMs > 0 ? MillisecondsFromNow(static_cast<unsigned>(options_.requestTimeoutMs))
                                         : ~std::uint64_t{0};
}

netio::Socket SyncServer::TakeConnection() {
    // Full: the connection accepted first, which has had the longest to
    // send its request, makes room.
    if (pending_.size() >= kMaxPending) {
        DropPending(0, "no request yet from the oldest of " + std::to_string(kMaxPending) +
                           " connections waiting; closed to make room for a new one");
    }
    netio::Socket connection = netio::Accept(listener_);
    if (connection != netio::kInvalid) {
        outOfDescriptors_ = false;
        // Taken back after a shortage, for the next one.
        if (reserve_ == netio::kInvalid) reserve_ = netio::ReserveDescriptor();
        return connection;
    }
    int error = netio::LastError();
    if (!netio::OutOfDescriptors(error)) return netio::kInvalid;
    if (!outOfDescriptors_) {
        outOfDescriptors_ = true;
        Note("no descriptor left for a connection (error " + std::to_string(error) +
             "); the reserved one serves the device port meanwhile");
    }
    // Something else in the process (a page server under a flood, say) took
    // every descriptor. With the reserve given out already, the oldest
    // connection still without a request gives its place (into the
    // reserve), so that an idle one can't keep a host out.
    if (reserve_ == netio::kInvalid && !pending_.empty()) {
        DropPending(0, "no descriptor left: the oldest connection without a request is closed to make room");
    }
    // The reserved one lets the device keep answering; it comes back when
    // the connection it took is closed (Release).
    if (reserve_ == netio::kInvalid) return netio::kInvalid;
    netio::CloseIfOpen(&reserve_);
    return netio::Accept(listener_);
}

bool SyncServer::ReadPending(std::size_t index, SyncRequest* request, netio::Socket* connection) {
    Pending& p = pending_[index];
    auto* at = reinterpret_cast<unsigned char*>(&p.request);
    long n = netio::Receive(p.socket, at + p.got, sizeof p.request - p.got);
    if (n <= 0) {
        DropPending(index, "connection ended after " + std::to_string(p.got) + " of 24 request bytes; closed");
        return false;
    }
    p.got += static_cast<std::size_t>(n);
    if (p.got < sizeof p.request) return false;
    if (!HasRequestPrefix(p.request)) {
        DropPending(index,
                    "bad request prefix " + RequestPrefixHex(p.request) + " (expected 5B 72 0A 00); connection closed");
        return false;
    }
    *request = p.request;
    *connection = p.socket;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

void SyncServer::DropPending(std::size_t index, const std::string& note) {
    Note(note);
    ++badRequests_;
    Release(pending_[index].socket);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SyncServer::Release(netio::Socket connection, bool reset) {
    if (reserve_ == netio::kInvalid) {
        reserve_ = netio::CloseIntoReserve(connection, listener_, reset);
    } else if (reset) {
        netio::Reset(connection);
    } else {
        netio::Close(connection);
    }
}

// Sends the reply as the plan says; true when all of it went out.
bool SyncServer::SendReply(netio::Socket connection, const SimulatorState& reply, const Plan& plan) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reply);
    switch (plan.fault) {
        case Fault::None:
        case Fault::Pieces: {
            std::size_t piece = plan.fault == Fault::None ? sizeof reply : std::max<std::size_t>(plan.bytes, 1);
            // A reply under way is finished even when the server is stopping:
            // a peer that gets only part of it would see a fault nobody planned.
            for (std::size_t at = 0; at < sizeof reply; at += piece) {
                std::size_t length = std::min(piece, sizeof reply - at);
                bool last = at + length == sizeof reply;
                if (last) ++wholeReplies_;
                if (!netio::SendAll(connection, bytes + at, length)) {
                    if (last) --wholeReplies_;
                    return false;
                }
                if (!last && plan.delayMs > 0) netio::SleepMilliseconds(plan.delayMs);
            }
            return true;
        }
        case Fault::CloseEarly:
            if (plan.bytes > 0) netio::SendAll(connection, bytes, std::min(plan.bytes, sizeof reply - 1));
            if (plan.delayMs > 0) netio::SleepMilliseconds(plan.delayMs);
            return false;
        case Fault::Reset:
            // The peer must already wait in its receive: a reset that comes
            // before it is sometimes reported as a clean end of stream.
            netio::SleepMilliseconds(plan.delayMs == 0 ? 30 : plan.delayMs);
            return false;
        case Fault::Hang: Hang(connection, plan.hangMs); return false;
    }
    return false;
}

void SyncServer::Hang(netio::Socket connection, unsigned hangMs) {
    std::uint64_t limit = hangMs == 0 ? ~std::uint64_t{0} : MillisecondsFromNow(hangMs);
    std::unique_lock<std::mutex> guard(hangMutex_);
    std::uint64_t generation = releaseGeneration_;
    ++hanging_;
    hangChanged_.notify_all();
    while (!stopping_ && releaseGeneration_ == generation && netio::NowNanoseconds() < limit) {
        guard.unlock();
        bool readable = netio::WaitReadable(connection, 5);
        guard.lock();
        if (readable) {
            char probe[64];
            if (netio::Receive(connection, probe, sizeof probe) <= 0) break;  // the peer gave up
        }
    }
    --hanging_;
    hangChanged_.notify_all();
}

void SyncServer::AwaitPeerClose(netio::Socket connection) {
    std::uint64_t deadline = MillisecondsFromNow(kPeerCloseWaitMs);
    while (!stopping_ && netio::NowNanoseconds() < deadline) {
        if (!netio::WaitReadable(connection, kPollMs)) continue;
        char sink[64];
        if (netio::Receive(connection, sink, sizeof sink) <= 0) return;
    }
}

void SyncServer::Exchange(netio::Socket connection, const SyncRequest& request) {
    std::uint64_t exchange = exchanges_++;
    SimulatorState reply{};
    Plan plan = responder_ ? responder_(request, exchange, &reply) : Plan{};
    bool whole = SendReply(connection, reply, plan);
    // Told before the close, so that a peer that has seen the end of its
    // exchange finds it in the user's figures.
    if (finisher_) finisher_(exchange, request, reply, plan, whole);
    if (plan.fault == Fault::Reset) return Release(connection, true);
    if (whole && options_.peerClosesFirst) AwaitPeerClose(connection);
    Release(connection);
}

}  // namespace devserver
