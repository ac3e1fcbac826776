// Fault injection: which exchanges misbehave, and how. A decision depends
// only on the seed and the exchange's index, so a run is repeatable under a
// seed whatever the timing.
#pragma once

#include "sync_server.h"

#include <cstdint>
#include <string>

namespace devsim {

// The faults of the shared server core: one vocabulary for the simulator,
// the tests and the benchmarks.
using FaultKind = devserver::Fault;
using devserver::FaultName;

struct FaultOptions {
    // Shares of exchanges by kind (devserver::kFaultTable), each 0 to 1,
    // together at most 1; only the kinds with a share in the table.
    double shares[devserver::kFaultKinds] = {};
    // The hang's length (0: until the peer closes) and the pause between
    // pieces.
    devserver::PlanSettings plans;
    // Serve nothing from pauseAt for pauseFor seconds of wall time after
    // the start (connections wait in the backlog meanwhile); pauseAt < 0: never.
    double pauseAt = -1;
    double pauseFor = 0;
    std::uint64_t seed = 1;

    double& Share(FaultKind kind) { return shares[static_cast<int>(kind)]; }
    double Share(FaultKind kind) const { return shares[static_cast<int>(kind)]; }
    bool Any() const;
    // Empty when the options make sense, else what is wrong.
    std::string Check() const;
};

class FaultPlan {
public:
    explicit FaultPlan(const FaultOptions& options) : options_(options) {}
    devserver::Plan Decide(std::uint64_t exchange) const;
    // Whether the server is paused `seconds` after its start.
    bool PausedAt(double seconds) const;
    const FaultOptions& Options() const { return options_; }

private:
    FaultOptions options_;
};

}  // namespace devsim
