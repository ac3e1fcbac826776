#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace krn {

void SleepMilliseconds(unsigned milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// nanosleep is precise here: there is no coarse tick to raise.
void BeginSessionTiming() {}
void EndSessionTiming() {}
bool ForcePreciseTimerRefused(bool) { return false; }
int RaisedTimerResolutions() { return 0; }

}  // namespace krn
