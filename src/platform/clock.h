// Sleeping precisely.
#pragma once


namespace krn {

// Sleeps for `milliseconds`, not rounded up to a coarse system timer tick.
void SleepMilliseconds(unsigned milliseconds);

}  // namespace krn
