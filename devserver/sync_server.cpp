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
    while (!stopping_) {
        // Polled rather than blocked in accept, so that Stop needs no trick
        // to wake this thread on either OS.
        if (!netio::WaitReadable(listener_, kPollMs)) continue;
        netio::Socket connection = TakeConnection();
        if (connection == netio::kInvalid) {
            netio::SleepMilliseconds(kAcceptBackoffMs);
            continue;
        }
        ++connections_;
        // A pause holds the accepted connection (and those in the backlog)
        // unanswered, as a device that stops responding would.
        while (!stopping_ && options_.paused && options_.paused()) netio::SleepMilliseconds(kPollMs);
        if (stopping_) {
            netio::Close(connection);
            break;
        }
        Exchange(connection);
    }
}

netio::Socket SyncServer::TakeConnection() {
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
    // every descriptor: the reserved one lets the device keep answering.
    if (reserve_ == netio::kInvalid) return netio::kInvalid;
    netio::CloseIfOpen(&reserve_);
    return netio::Accept(listener_);
}

bool SyncServer::ReadRequest(netio::Socket connection, SyncRequest* request) {
    auto* at = reinterpret_cast<unsigned char*>(request);
    std::size_t got = 0;
    std::uint64_t deadline = options_.requestTimeoutMs > 0
                                 ? MillisecondsFromNow(static_cast<unsigned>(options_.requestTimeoutMs))
                                 : ~std::uint64_t{0};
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
    if (!HasRequestPrefix(*request)) {
        Note("bad request prefix " + RequestPrefixHex(*request) + " (expected 5B 72 0A 00); connection closed");
        return false;
    }
    return true;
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

void SyncServer::Exchange(netio::Socket connection) {
    SyncRequest request{};
    if (!ReadRequest(connection, &request)) {
        if (!stopping_) ++badRequests_;
        netio::Close(connection);
        return;
    }
    std::uint64_t exchange = exchanges_++;
    SimulatorState reply{};
    Plan plan = responder_ ? responder_(request, exchange, &reply) : Plan{};
    bool whole = SendReply(connection, reply, plan);
    // Told before the close, so that a peer that has seen the end of its
    // exchange finds it in the user's figures.
    if (finisher_) finisher_(exchange, request, reply, plan, whole);
    if (plan.fault == Fault::Reset) {
        netio::Reset(connection);
        return;
    }
    if (whole && options_.peerClosesFirst) AwaitPeerClose(connection);
    netio::Close(connection);
}

}  // namespace devserver
