#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace krn {

void SleepMilliseconds(unsigned milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

bool PauseOpen(PauseTimer* pause) {
    *pause = PauseTimer{};
    return true;
}

void PauseStart(PauseTimer* pause, unsigned milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    pause->endNs = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec) +
                   static_cast<std::uint64_t>(milliseconds) * 1000000u;
    pause->started = true;
}

void PauseWait(PauseTimer* pause) {
    if (!pause->started) return;
    pause->started = false;
    timespec end{};
    end.tv_sec = static_cast<time_t>(pause->endNs / 1000000000u);
    end.tv_nsec = static_cast<long>(pause->endNs % 1000000000u);
    // An absolute end: a wait that a signal cuts short goes on to the same end.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {}
}

void PauseClose(PauseTimer* pause) { *pause = PauseTimer{}; }

std::uint64_t MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t TickMilliseconds() {
    // Read from the vDSO without the cycle counter: a few nanoseconds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// nanosleep is precise here: there is no coarse tick to raise.
void BeginSessionTiming() {}
void EndSessionTiming() {}
bool ForcePreciseTimerRefused(bool) { return false; }
int RaisedTimerResolutions() { return 0; }

}  // namespace krn
