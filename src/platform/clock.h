// Sleeping precisely, and a monotonic clock for deadlines.
#pragma once

#include <cstdint>

namespace krn {

// Sleeps for `milliseconds`, not rounded up to a coarse system timer tick.
void SleepMilliseconds(unsigned milliseconds);

// A pause that is started, and then waited for until it has run its length,
// so that work done between the two counts towards it: the loop starts its
// first pause as its thread begins and sets itself up meanwhile. Kept by
// one thread, which opens and closes it; reused for every pause, so that a
// pause costs two calls on Windows rather than the four of
// SleepMilliseconds. As precise as SleepMilliseconds.
struct PauseTimer {
    std::intptr_t handle;  // Windows: a waitable timer
    std::uint64_t endNs;   // POSIX: the end, on CLOCK_MONOTONIC
    unsigned sleepMs;      // Windows: what to sleep where the timer could not be set
    bool started;
};
bool PauseOpen(PauseTimer* pause);
void PauseStart(PauseTimer* pause, unsigned milliseconds);
// Returns once the pause started last has run its length (at once if none).
void PauseWait(PauseTimer* pause);
void PauseClose(PauseTimer* pause);

// Milliseconds on a clock that never goes back; only differences mean
// anything.
std::uint64_t MonotonicMilliseconds();

// Nanoseconds on a clock that never goes back, at the system's finest
// resolution, for the tools' play clocks and timings; the library's own
// deadlines need no more than MonotonicMilliseconds.
std::uint64_t MonotonicNanoseconds();

// Milliseconds on a monotonic clock that moves in timer ticks (a few ms on
// Linux, 15.6 ms on Windows) and costs no system call: for the time stamp
// that a query compares on every call, where a finer clock would cost more
// than the query's own copy. Only differences mean anything, and only
// between two readings of this clock.
std::uint64_t TickMilliseconds();

// Bracket a session, from start-up to shut-down: where the system offers no
// precise timer for SleepMilliseconds, they raise the resolution of the
// system timer for that time (Windows: to 1 ms), so that the loop's 6 ms
// pause and start-up's 5 ms checks keep their length. Each Begin is
// balanced by one End. Nothing to do on POSIX.
void BeginSessionTiming();
void EndSessionTiming();

// Test hooks, used only by the library's test variant: behave as where the
// precise timer is refused (false where there is no such fallback), and how
// many raised resolutions are in force.
bool ForcePreciseTimerRefused(bool refused);
int RaisedTimerResolutions();

}  // namespace krn
