// Sleeping precisely, and a monotonic clock for deadlines.
#pragma once

#include <cstdint>

namespace krn {

// Sleeps for `milliseconds`, not rounded up to a coarse system timer tick.
void SleepMilliseconds(unsigned milliseconds);

// Milliseconds on a clock that never goes back; only differences mean
// anything.
std::uint64_t MonotonicMilliseconds();

}  // namespace krn
