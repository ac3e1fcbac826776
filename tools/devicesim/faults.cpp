/*
 * Decides from a seed and an exchange's number which fault, if there is one, that exchange gets,
 * and checks the options behind it. Decide hashes the two numbers, turns the hash into a fraction
 * and finds the share it falls in. No state changes between calls, so exchanges can be decided in
 * any order. Decide relies on shares that have passed Check.
 */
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

// Keeps the top 53 bits, as many as a double holds exactly, so the result is at least 0 and below
// 1.
double Unit(std::uint64_t x) { return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0); }

}  // namespace

bool FaultOptions::Any() const {
    for (double share : shares) {
        if (share > 0) return true;
    }
    return pauseAt >= 0;
}

std::string FaultOptions::Check() const {
    double sum = 0;
    for (int k = devserver::kFaultKinds - 1; k >= 0; --k) {
        const devserver::FaultKindInfo& info = devserver::kFaultTable[k];
        double share = shares[k];
        if (info.share == nullptr) {
            if (share != 0) return std::string("no share can be given to ") + info.name;
            continue;
        }
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(share >= 0 && share <= 1)) return std::string("--fault-") + info.name + " must be between 0 and 1";
        sum += share;
    }
    if (sum > 1 + 1e-9) return "the fault shares add up to more than 1";
    if (pauseAt >= 0 && !(pauseFor > 0)) return "--pause-at needs --pause-for with a positive duration";
    if (pauseFor > 0 && pauseAt < 0) return "--pause-for needs --pause-at";
    return {};
}

devserver::Plan FaultPlan::Decide(std::uint64_t exchange) const {
    std::uint64_t a = Mix(options_.seed ^ Mix(exchange));
    std::uint64_t b = Mix(a);
    double u = Unit(a);
    // The most severe kind first. A kind with no share moves no edge, so a
    // new kind leaves the decisions of a seed as they were.
    double edge = 0;
    for (int k = devserver::kFaultKinds - 1; k >= 0; --k) {
        if (devserver::kFaultTable[k].share == nullptr) continue;
        // With shares 0.1 and then 0.2 the edges are 0.1 and 0.3: u = 0.25 takes the second kind,
        // u = 0.5 falls through to None.
        edge += options_.shares[k];
        if (u < edge) return devserver::kFaultTable[k].plan(b, options_.plans);
    }
    return devserver::FaultInfo(FaultKind::None).plan(b, options_.plans);
}

bool FaultPlan::PausedAt(double seconds) const {
    return options_.pauseAt >= 0 && seconds >= options_.pauseAt && seconds < options_.pauseAt + options_.pauseFor;
}

}  // namespace devsim
