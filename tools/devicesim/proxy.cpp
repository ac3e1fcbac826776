/*
 * Accepts host connections one at a time on its own thread and relays each to the device until a
 * side ends or the proxy stops, then records and counts the exchange. Serve hands each accepted
 * socket to Relay, which has to close or reset it. The atomic stopping_ is what the polling loops
 * watch, and statsMutex_ guards the counts that Stats() copies for other threads.
 */
#include "proxy.h"

#include "Korrin_Simulator.h"

#include <cstring>

namespace devsim {
namespace {

// The longest single wait for a socket to become readable, so idle loops look at stopping_ about
// 50 times a second.
constexpr int kPollMs = 20;
constexpr unsigned char kPrefix[4] = {0x5B, 0x72, 0x0A, 0x00};

// The request's bytes unless they are the usual ones: prefix, origin, zeros.
std::string OddRequest(const std::string& request) {
    // Bytes 4 to 7, the origin, are not checked, since Relay stores them separately. A request of
    // another size, such as one cut off after 5 bytes, comes back as it is.
    if (request.size() == sizeof(SyncRequest) && std::memcmp(request.data(), kPrefix, 4) == 0) {
        bool zeros = true;
        for (std::size_t i = 8; i < request.size(); ++i) zeros = zeros && request[i] == 0;
        if (zeros) return {};
    }
    return request;
}

}  // namespace

RecordingProxy::RecordingProxy(ProxyOptions options) : options_(std::move(options)) {}

RecordingProxy::~RecordingProxy() { Stop(); }

bool RecordingProxy::Start(const std::string& recordPath, std::string* error) {
    // Listening comes before opening the recording, so a failure to listen leaves the recording's
    // path untouched.
    listener_ = netio::StartListening(options_.ip, options_.port, 64, error);
    if (listener_ == netio::kInvalid) return false;
    krnrec::Header header;
    header.tool = options_.tool;
    header.created = krnrec::NowTimestamp();
    header.source = krnrec::Source::Device;
    header.from = options_.deviceIp + ":" + std::to_string(options_.devicePort);
    if (!writer_.Open(recordPath, header, error)) {
        netio::CloseIfOpen(&listener_);
        return false;
    }
    port_ = netio::LocalPort(listener_);
    // Set before the thread starts, because Seconds() reads it there without a lock.
    startNs_ = netio::NowNanoseconds();
    stopping_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void RecordingProxy::Stop() {
    stopping_ = true;
    // The thread may still be relaying and writing, so it must end before the listener and the
    // writer close. With no thread running, joinable() is false and the join is skipped.
    if (thread_.joinable()) thread_.join();
    netio::CloseIfOpen(&listener_);
    writer_.Close();
}

ProxyStats RecordingProxy::Stats() const {
    std::lock_guard<std::mutex> guard(statsMutex_);
    return stats_;
}

double RecordingProxy::Seconds() const { return static_cast<double>(netio::NowNanoseconds() - startNs_) / 1e9; }

void RecordingProxy::Serve() {
    while (!stopping_) {
        if (!netio::WaitReadable(listener_, kPollMs)) continue;
        netio::Socket host = netio::Accept(listener_);
        if (host == netio::kInvalid) continue;
        Relay(host);
    }
}

void RecordingProxy::Relay(netio::Socket host) {
    krnrec::Exchange e;
    // Taken before connecting, so the waits for the device and the request count towards the
    // exchange's duration.
    e.time = Seconds();
    std::uint64_t started = netio::NowNanoseconds();
    std::string request;
    char buffer[4096];
    // Reads what the host sends, up to a whole request or the time-out.
    auto readRequest = [&](netio::Socket device, int timeoutMs) {
        std::uint64_t deadline = netio::NowNanoseconds() + static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
        while (request.size() < sizeof(SyncRequest) && !stopping_ && netio::NowNanoseconds() < deadline) {
            if (!netio::WaitReadable(host, kPollMs)) continue;
            long got = netio::Receive(host, buffer, sizeof(SyncRequest) - request.size());
            // False means the host closed or failed. A time-out or a failed send to the device
            // gives true, so that Relay goes on to see how the device ends.
            if (got <= 0) return false;
            request.append(buffer, static_cast<std::size_t>(got));
            if (device != netio::kInvalid && !netio::SendAll(device, buffer, static_cast<std::size_t>(got)))
                return true;
        }
        return true;
    };

    netio::Socket device = netio::Connect(options_.deviceIp, options_.devicePort);
    bool hostGone = false, deviceEnded = false, deviceReset = false;
    if (device == netio::kInvalid) {
        // A listening proxy can't refuse one connection: the closest it
        // can pass on is a reset before any byte.
        readRequest(netio::kInvalid, options_.requestTimeoutMs);
        e.outcome = krnrec::Outcome::Refused;
        netio::Reset(host);
    } else {
        hostGone = !readRequest(device, options_.requestTimeoutMs);
        // The device is heard first; the host's side is looked at only after kPollMs of silence
        // from it.
        while (!hostGone && !stopping_) {
            if (netio::WaitReadable(device, kPollMs)) {
                long got = netio::Receive(device, buffer, sizeof buffer);
                if (got > 0) {
                    e.reply.append(buffer, static_cast<std::size_t>(got));
                    netio::SendAll(host, buffer, static_cast<std::size_t>(got));
                    continue;
                }
                // Zero is an orderly end of stream; a negative result is taken as a reset.
                deviceEnded = got == 0;
                deviceReset = got < 0;
                break;
            }
            // The host's side is readable only when it closes (or sends
            // more than a request, which goes on to the device).
            if (netio::WaitReadable(host, 0)) {
                long got = netio::Receive(host, buffer, sizeof buffer);
                if (got <= 0) {
                    hostGone = true;
                } else {
                    request.append(buffer, static_cast<std::size_t>(got));
                    netio::SendAll(device, buffer, static_cast<std::size_t>(got));
                }
            }
        }
        bool whole = e.reply.size() >= sizeof(SimulatorState);
        // The order decides: a reset counts as Reset even after a whole reply. After half a reply,
        // a device that closes gives Short, a host that leaves gives Silent.
        if (deviceReset) {
            e.outcome = krnrec::Outcome::Reset;
        } else if (whole && (deviceEnded || hostGone)) {
            // The library closes as soon as it has a whole reply, often
            // before the device's end of stream arrives.
            e.outcome = krnrec::Outcome::Reply;
        } else if (deviceEnded) {
            e.outcome = krnrec::Outcome::Short;
        } else {
            e.outcome = krnrec::Outcome::Silent;
        }
        if (deviceReset) {
            netio::Reset(host);
        } else {
            netio::Close(host);
        }
        netio::Close(device);
    }
    e.milliseconds = static_cast<double>(netio::NowNanoseconds() - started) / 1e6;
    // Four prefix bytes and four of origin must be there; with fewer, e.origin keeps its initial
    // value.
    if (request.size() >= 8) std::memcpy(&e.origin, request.data() + 4, sizeof e.origin);
    e.oddRequest = OddRequest(request);
    // Written before the lock is taken, so Stats() never waits for the file.
    bool written = writer_.Write(e);
    std::lock_guard<std::mutex> guard(statsMutex_);
    ++stats_.exchanges;
    ++stats_.outcomes[static_cast<int>(e.outcome)];
    if (request.size() >= 8) {
        stats_.lastOrigin = e.origin;
        stats_.anyRequest = true;
    }
    // writeFailed stays set, so the message is logged once. The callback runs with statsMutex_
    // held and must not call Stats().
    if (!written && !stats_.writeFailed) {
        stats_.writeFailed = true;
        if (options_.log) options_.log("can't write the recording any more; exchanges go on unrecorded");
    }
}

}  // namespace devsim
