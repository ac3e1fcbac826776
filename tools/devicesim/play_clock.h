// A play's running time: it grows with wall time times a speed and stands
// still while paused. Both the scenario's clock and the replay player keep
// their time in one LockedPlayClock.
#pragma once

#include "netio.h"

#include <cstdint>
#include <mutex>

namespace devsim {

// The arithmetic, unlocked: only LockedPlayClock holds one.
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

// A PlayClock for several threads: the server's thread reads it while the
// page and the control API move it.
// Lock rule: every function takes the clock's own lock, and nothing else is
// taken while it is held, so callers may hold a lock of theirs around a call.
class LockedPlayClock {
public:
    struct Reading {
        double now;
        bool paused;
    };

    void Start(double t, double speed) {
        std::lock_guard<std::mutex> guard(mutex_);
        clock_.Start(t, speed);
    }
    double Now() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return clock_.Now();
    }
    // The time and whether it stands still, from one moment.
    Reading Read() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return {clock_.Now(), clock_.paused};
    }
    bool Paused() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return clock_.paused;
    }
    void Pause() {
        std::lock_guard<std::mutex> guard(mutex_);
        clock_.Pause();
    }
    void Resume() {
        std::lock_guard<std::mutex> guard(mutex_);
        clock_.Resume();
    }
    // To running time t, paused or not.
    void Set(double t) {
        std::lock_guard<std::mutex> guard(mutex_);
        clock_.Set(t);
    }
    // Pauses, then moves the time on by `seconds`.
    void Step(double seconds) {
        std::lock_guard<std::mutex> guard(mutex_);
        clock_.Pause();
        clock_.Set(clock_.base + seconds);
    }

private:
    mutable std::mutex mutex_;
    PlayClock clock_;
};

}  // namespace devsim
