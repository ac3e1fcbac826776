#include "platform/clock.h"

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace krn {

void SleepMilliseconds(unsigned milliseconds) {
    // Sleep() rounds up to the system timer tick (15.6 ms by default), which
    // would turn the 6 ms cycle into 15.6 ms. A high-resolution waitable
    // timer (Windows 10 1803 and later) sleeps what it is asked to.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer == nullptr) {
        Sleep(milliseconds);
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;  // relative, 100 ns units
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer, INFINITE);
    } else {
        Sleep(milliseconds);
    }
    CloseHandle(timer);
}

// GetTickCount64 moves in timer ticks (15.6 ms); deadlines of a second or
// so need no more, and it costs no system call.
std::uint64_t MonotonicMilliseconds() { return GetTickCount64(); }

}  // namespace krn
