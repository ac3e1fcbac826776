/*
 * Gives the simulator's tests a writer for scratch files, a server on a randomly drawn loopback
 * address, and a blocking client that sends one request and reads until the peer closes. AsState
 * turns the bytes that Exchange returns into a full struct, even when the reply was cut short.
 */
#include "devsim_support.h"

#include "netio.h"
#include "test_platform.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

namespace devsimtest {

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::unique_ptr<devsim::DeviceServer> StartOnOwnLoopback(const devsim::Scenario& scenario,
                                                         devsim::ServerOptions options) {
    // Process id and clock both enter the seed, so test processes that run side by side are
    // unlikely to draw the same addresses.
    std::mt19937 random(static_cast<unsigned>(krntest::ProcessId() * 2654435761u) ^
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The second and last numbers stay within 1 to 254, the third within 0 to 255. A failed
        // Start leads to a new draw, 50 at most.
        options.ip = "127." + std::to_string(1 + random() % 254) + "." + std::to_string(random() % 256) + "." +
                     std::to_string(1 + random() % 254);
        options.port = 8000;
        auto server = std::make_unique<devsim::DeviceServer>(scenario, options);
        std::string error;
        if (server->Start(&error)) return server;
    }
    return nullptr;
}

std::string Exchange(const std::string& ip, std::uint16_t port, std::int32_t origin, bool* failed) {
    if (failed) *failed = false;
    netio::Socket s = netio::Connect(ip, port);
    if (s == netio::kInvalid) {
        if (failed) *failed = true;
        return {};
    }
    SyncRequest request{};
    const unsigned char prefix[4] = {0x5B, 0x72, 0x0A, 0x00};
    std::memcpy(request.requestPrefix, prefix, 4);
    request.originModel = origin;
    netio::SendAll(s, &request, sizeof request);
    std::string bytes;
    char buffer[1024];
    for (;;) {
        long got = netio::Receive(s, buffer, sizeof buffer);
        // Only a negative result counts as failed; 0 is the server's close. Bytes received before
        // an error are still returned.
        if (got < 0 && failed) *failed = true;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    netio::Close(s);
    return bytes;
}

SimulatorState AsState(const std::string& bytes) {
    SimulatorState state;
    std::memset(&state, 0, sizeof state);
    // Bytes that never arrived stay zero, and bytes beyond the struct are ignored.
    std::memcpy(&state, bytes.data(), std::min(bytes.size(), sizeof state));
    return state;
}

}  // namespace devsimtest
