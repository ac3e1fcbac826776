// Makes the simulator look like an emulator to the Android debug bridge:
// the adb server connects to the emulator's adb port (odd, 5555 by default;
// its serial is "emulator-" and the port below, the console port), speaks
// adb's transport protocol there, and opens streams to "tcp:8000", which
// reach the simulator's own device-side server. The part of the protocol
// spoken is described in tools/devicesim/ADB_EMULATOR.md.
#pragma once

#include "netio.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

struct AdbEmulatorOptions {
    std::uint16_t port = 5555;           // the adb port; the console port is one below
    std::string deviceIp = "127.0.0.1";  // what "tcp:8000" reaches
    std::uint16_t devicePort = 8000;
    // The adb server to tell about the emulator (as an emulator does when
    // it starts), so that it is found on any port, not only 5555-5585.
    std::uint16_t adbServerPort = 5037;
    std::function<void(const std::string&)> log;
};

struct AdbEmulatorStats {
    std::uint64_t transports = 0;  // adb servers that connected
    bool connected = false;        // a transport is up and has done its handshake
    std::uint64_t streams = 0;     // streams opened to tcp:8000
    std::uint64_t refusedStreams = 0;
};

class AdbEmulator {
public:
    explicit AdbEmulator(AdbEmulatorOptions options);
    ~AdbEmulator();
    AdbEmulator(const AdbEmulator&) = delete;
    AdbEmulator& operator=(const AdbEmulator&) = delete;

    bool Start(std::string* error);
    void Stop();
    std::string Serial() const { return "emulator-" + std::to_string(options_.port - 1); }
    AdbEmulatorStats Stats() const;

    // The adb server port named by ANDROID_ADB_SERVER_PORT, or 5037.
    static std::uint16_t AdbServerPortFromEnvironment();

    class Transport;

private:
    void Serve();
    void Console(netio::Socket connection);
    void NotifyAdbServer();

    AdbEmulatorOptions options_;
    netio::Socket listener_ = netio::kInvalid;
    netio::Socket console_ = netio::kInvalid;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> transportThreads_;
    mutable std::mutex statsMutex_;
    AdbEmulatorStats stats_;
    friend class Transport;
};

}  // namespace devsim
