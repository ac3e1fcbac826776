// Ctrl+C and termination requests, one file per OS: the handler only sets a
// flag, which the main loop polls, so that shutdown runs on the main thread.
#pragma once

namespace devsim {

void InstallStopHandlers();
bool StopRequested();

}  // namespace devsim
