// The recording proxy: listens where the simulator would, hands each host
// connection on to a real device, passes the device's reply (or its
// failure) back unchanged, and appends every exchange to a recording.
#pragma once

#include "netio.h"
#include "recording.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace devsim {

struct ProxyOptions {
    std::string ip = "127.0.0.1";  // where hosts connect
    std::uint16_t port = 8000;
    std::string deviceIp;  // the device
    std::uint16_t devicePort = 8000;
    std::string tool;  // for the recording's header
    // How long to wait for the host's request before the device is asked
    // anyway (a refused device: how long to wait for the origin).
    int requestTimeoutMs = 2000;
    std::function<void(const std::string&)> log;
};

struct ProxyStats {
    std::uint64_t exchanges = 0;
    std::uint64_t outcomes[5] = {};  // by krnrec::Outcome
    std::int32_t lastOrigin = 0;
    bool anyRequest = false;
    bool writeFailed = false;
};

class RecordingProxy {
public:
    explicit RecordingProxy(ProxyOptions options);
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    // Opens the recording, listens and starts on a thread of its own.
    bool Start(const std::string& recordPath, std::string* error);
    void Stop();
    std::uint16_t Port() const { return port_; }
    ProxyStats Stats() const;

private:
    void Serve();
    void Relay(netio::Socket host);
    double Seconds() const;

    ProxyOptions options_;
    krnrec::Writer writer_;
    netio::Socket listener_ = netio::kInvalid;
    std::uint16_t port_ = 0;
    std::uint64_t startNs_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex statsMutex_;
    ProxyStats stats_;
};

}  // namespace devsim
