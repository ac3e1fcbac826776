#include "stop_signal.h"

#include <windows.h>

#include <csignal>

namespace krncli {
namespace {

volatile LONG stopRequested = 0;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    InterlockedExchange(&stopRequested, 1);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give the main loop a moment
        // to stop the server first.
        Sleep(500);
    }
    return TRUE;
}

void OnSignal(int) { InterlockedExchange(&stopRequested, 1); }

}  // namespace

void InstallStopHandlers() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    std::signal(SIGTERM, OnSignal);
}

bool StopRequested() { return InterlockedCompareExchange(&stopRequested, 0, 0) != 0; }

}  // namespace krncli
