// Fault injection: which exchanges misbehave, and how. A decision depends
// only on the seed and the exchange's index, so a run is repeatable under a
// seed whatever the timing.
#pragma once

#include "sync_server.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace devsim {

// The faults of the shared server core: one vocabulary for the simulator,
// the tests and the benchmarks.
using FaultKind = devserver::Fault;
using devserver::FaultName;

struct FaultOptions {
    // Shares of exchanges, each 0 to 1, together at most 1.
    double hang = 0;
    double reset = 0;
    double closeEarly = 0;
    double pieces = 0;
    // A hanging exchange holds the connection this long, then closes it
    // without a reply; 0 holds it until the peer closes.
    unsigned hangMs = 1000;
    // Pause between the pieces of a reply sent in pieces.
    unsigned pieceDelayMs = 1;
    // Serve nothing from pauseAt for pauseFor seconds of wall time after
    // the start (connections wait in the backlog meanwhile); pauseAt < 0: never.
    double pauseAt = -1;
    double pauseFor = 0;
    std::uint64_t seed = 1;

    bool Any() const { return hang > 0 || reset > 0 || closeEarly > 0 || pieces > 0 || pauseAt >= 0; }
    // Empty when the options make sense, else what is wrong.
    std::string Check() const;
};

struct FaultDecision {
    FaultKind kind = FaultKind::None;
    std::size_t cutBytes = 0;    // CloseEarly: bytes sent before the close, 0 to 727
    std::size_t pieceBytes = 0;  // Pieces: size of each piece, 1 to 64
};

class FaultPlan {
public:
    explicit FaultPlan(const FaultOptions& options) : options_(options) {}
    FaultDecision Decide(std::uint64_t exchange) const;
    // Whether the server is paused `seconds` after its start.
    bool PausedAt(double seconds) const;
    const FaultOptions& Options() const { return options_; }

private:
    FaultOptions options_;
};

}  // namespace devsim
