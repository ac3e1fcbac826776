// Helpers for the simulator's tests: scratch files, a server on a loopback
// address of its own, and a plain client.
#pragma once

#include "Korrin_Simulator.h"
#include "scenario.h"
#include "server.h"

#include <memory>
#include <string>

namespace devsimtest {

void WriteFile(const std::string& path, const std::string& text);

// Starts `server options` on port 8000 of a random 127.x.y.z (so that tests
// run side by side); null when no address could be had.
std::unique_ptr<devsim::DeviceServer> StartOnOwnLoopback(const devsim::Scenario& scenario,
                                                         devsim::ServerOptions options);

// One exchange as the library makes it: the reply bytes that arrived (up to
// 728) before the server closed; -1 in *error when the receive failed.
std::string Exchange(const std::string& ip, std::uint16_t port, std::int32_t origin, bool* failed = nullptr);

SimulatorState AsState(const std::string& bytes);

}  // namespace devsimtest
