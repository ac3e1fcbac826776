#include "platform/clock.h"

#include <windows.h>

#include <atomic>
#include <string>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace krn {
namespace {

constexpr UINT kRaisedResolutionMs = 1;

std::atomic<bool> preciseTimerForcedOff{false};

// Whether the system offers the high-resolution timer: asked once, since the
// answer does not change while the process runs. 0 unknown, 1 yes, 2 no.
std::atomic<int> preciseTimerOffered{0};

HANDLE CreatePreciseTimer() {
    if (preciseTimerForcedOff.load()) return nullptr;
    if (preciseTimerOffered.load(std::memory_order_relaxed) == 2) return nullptr;
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    // Any other failure (out of handles) says nothing about the system.
    if (timer != nullptr) {
        preciseTimerOffered.store(1, std::memory_order_relaxed);
    } else if (GetLastError() == ERROR_INVALID_PARAMETER) {
        preciseTimerOffered.store(2, std::memory_order_relaxed);
    }
    return timer;
}

bool PreciseTimerOffered() {
    if (preciseTimerForcedOff.load()) return false;
    int known = preciseTimerOffered.load(std::memory_order_relaxed);
    if (known != 0) return known == 1;
    HANDLE timer = CreatePreciseTimer();
    if (timer == nullptr) return false;
    CloseHandle(timer);
    return true;
}

// The multimedia timer functions, from the system directory only (never
// from the current one), loaded when first needed: a system that offers
// the precise timer never loads the library, and the DLL's import table
// stays as it is.
using TimePeriodFunction = UINT(WINAPI*)(UINT);
// An SRW lock, not std::mutex: see platform/sync.h.
SRWLOCK resolutionLock = SRWLOCK_INIT;
TimePeriodFunction beginPeriod = nullptr;
TimePeriodFunction endPeriod = nullptr;
// Guarded by resolutionLock. Brackets may overlap (a start-up beside a
// session winding down): the first raises the resolution, the last lowers it.
int openBrackets = 0;
bool resolutionRaised = false;

bool LoadTimePeriodFunctions() {
    if (beginPeriod != nullptr) return true;
    HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (winmm == nullptr) {
        // Systems without that search flag (Windows 7 before KB2533623):
        // the same file by its full path.
        wchar_t directory[MAX_PATH];
        UINT length = GetSystemDirectoryW(directory, MAX_PATH);
        if (length == 0 || length >= MAX_PATH - 12) return false;
        std::wstring path = std::wstring(directory, length) + L"\\winmm.dll";
        winmm = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (winmm == nullptr) return false;
    // Kept loaded for the life of the process: a period still in force must
    // be ended through it.
    beginPeriod =
        reinterpret_cast<TimePeriodFunction>(reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")));
    endPeriod = reinterpret_cast<TimePeriodFunction>(reinterpret_cast<void*>(GetProcAddress(winmm, "timeEndPeriod")));
    if (beginPeriod == nullptr || endPeriod == nullptr) {
        beginPeriod = nullptr;
        endPeriod = nullptr;
        return false;
    }
    return true;
}

}  // namespace

void SleepMilliseconds(unsigned milliseconds) {
    // Sleep() rounds up to the system timer tick (15.6 ms by default), which
    // would turn the 6 ms cycle into 15.6 ms. A high-resolution waitable
    // timer (Windows 10 1803 and later) sleeps what it is asked to; before
    // that, BeginSessionTiming has raised the tick's resolution instead.
    HANDLE timer = CreatePreciseTimer();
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

bool PauseOpen(PauseTimer* pause) {
    *pause = PauseTimer{};
    // Where the precise timer is refused, a plain one: it keeps the system
    // timer's resolution, which BeginSessionTiming has raised for the session.
    HANDLE timer = CreatePreciseTimer();
    if (timer == nullptr) timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (timer == nullptr) return false;
    pause->handle = reinterpret_cast<std::intptr_t>(timer);
    return true;
}

void PauseStart(PauseTimer* pause, unsigned milliseconds) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;  // relative, 100 ns units
    pause->started = SetWaitableTimer(reinterpret_cast<HANDLE>(pause->handle), &due, 0, nullptr, nullptr, FALSE) != 0;
    // Where the timer can't be set, the wait sleeps the whole length.
    pause->sleepMs = pause->started ? 0 : milliseconds;
}

void PauseWait(PauseTimer* pause) {
    if (pause->started) {
        WaitForSingleObject(reinterpret_cast<HANDLE>(pause->handle), INFINITE);
    } else if (pause->sleepMs != 0) {
        Sleep(pause->sleepMs);
    }
    pause->started = false;
    pause->sleepMs = 0;
}

void PauseClose(PauseTimer* pause) {
    if (pause->handle != 0) CloseHandle(reinterpret_cast<HANDLE>(pause->handle));
    *pause = PauseTimer{};
}

// GetTickCount64 moves in timer ticks (15.6 ms); deadlines of a second or
// so need no more, and it costs no system call.
std::uint64_t MonotonicMilliseconds() { return GetTickCount64(); }

std::uint64_t MonotonicNanoseconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(static_cast<double>(now.QuadPart) * 1e9 /
                                      static_cast<double>(frequency.QuadPart));
}

// Read from memory that the system shares with every process.
std::uint64_t TickMilliseconds() { return GetTickCount64(); }

void BeginSessionTiming() {
    AcquireSRWLockExclusive(&resolutionLock);
    if (openBrackets++ == 0 && !PreciseTimerOffered())
        resolutionRaised = LoadTimePeriodFunctions() && beginPeriod(kRaisedResolutionMs) == 0;
    ReleaseSRWLockExclusive(&resolutionLock);
}

void EndSessionTiming() {
    AcquireSRWLockExclusive(&resolutionLock);
    if (openBrackets > 0 && --openBrackets == 0) {
        if (resolutionRaised) endPeriod(kRaisedResolutionMs);
        resolutionRaised = false;
    }
    ReleaseSRWLockExclusive(&resolutionLock);
}

bool ForcePreciseTimerRefused(bool refused) {
    preciseTimerForcedOff.store(refused);
    return true;
}

int RaisedTimerResolutions() {
    AcquireSRWLockExclusive(&resolutionLock);
    int raised = resolutionRaised ? 1 : 0;
    ReleaseSRWLockExclusive(&resolutionLock);
    return raised;
}

}  // namespace krn
