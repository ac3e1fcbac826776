#include "faults.h"

#include <cmath>

namespace devsim {
namespace {

// splitmix64: a well-mixed 64-bit value from any input.
std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double Unit(std::uint64_t x) { return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0); }

}  // namespace

std::string FaultOptions::Check() const {
    const struct {
        const char* name;
        double share;
    } shares[] = {{"hang", hang}, {"reset", reset}, {"close-early", closeEarly}, {"pieces", pieces}};
    double sum = 0;
    for (const auto& s : shares) {
        if (!(s.share >= 0 && s.share <= 1)) return std::string("--fault-") + s.name + " must be between 0 and 1";
        sum += s.share;
    }
    if (sum > 1 + 1e-9) return "the fault shares add up to more than 1";
    if (pauseAt >= 0 && !(pauseFor > 0)) return "--pause-at needs --pause-for with a positive duration";
    if (pauseFor > 0 && pauseAt < 0) return "--pause-for needs --pause-at";
    return {};
}

FaultDecision FaultPlan::Decide(std::uint64_t exchange) const {
    std::uint64_t a = Mix(options_.seed ^ Mix(exchange));
    std::uint64_t b = Mix(a);
    double u = Unit(a);
    FaultDecision d;
    double edge = options_.hang;
    if (u < edge) {
        d.kind = FaultKind::Hang;
        return d;
    }
    edge += options_.reset;
    if (u < edge) {
        d.kind = FaultKind::Reset;
        return d;
    }
    edge += options_.closeEarly;
    if (u < edge) {
        d.kind = FaultKind::CloseEarly;
        d.cutBytes = static_cast<std::size_t>(b % 728);
        return d;
    }
    edge += options_.pieces;
    if (u < edge) {
        d.kind = FaultKind::Pieces;
        d.pieceBytes = 1 + static_cast<std::size_t>(b % 64);
        return d;
    }
    return d;
}

bool FaultPlan::PausedAt(double seconds) const {
    return options_.pauseAt >= 0 && seconds >= options_.pauseAt && seconds < options_.pauseAt + options_.pauseFor;
}

}  // namespace devsim
