// A play's running time: it grows with wall time times a speed and stands
// still while paused. Not locked: its owner holds its own lock around it.
// Both the scenario's clock and the replay player keep their time in one.
#pragma once

#include "netio.h"

#include <cstdint>

namespace devsim {

struct PlayClock {
    double base = 0;             // running time at anchorNs
    std::uint64_t anchorNs = 0;  // netio::NowNanoseconds()
    double speed = 1;            // running seconds per second
    bool paused = false;

    void Start(double t, double runningSpeed) {
        speed = runningSpeed;
        Set(t);
    }
    double Now() const {
        if (paused) return base;
        return base + static_cast<double>(netio::NowNanoseconds() - anchorNs) / 1e9 * speed;
    }
    void Pause() {
        if (paused) return;
        base = Now();
        paused = true;
    }
    void Resume() {
        if (!paused) return;
        anchorNs = netio::NowNanoseconds();
        paused = false;
    }
    // To running time t, paused or not.
    void Set(double t) {
        base = t;
        anchorNs = netio::NowNanoseconds();
    }
};

}  // namespace devsim
