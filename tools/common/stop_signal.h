// Ctrl+C and termination requests for both tools, one file per OS: the
// handler only sets a flag, which the main loop polls, so that shut-down (the
// server's stop, the library's KRN_Quit_S, the terminal's restore) runs on
// the main thread. SIGPIPE is ignored: a peer or a pipe that goes away must
// show as a failed write, not end the process.
#pragma once

namespace krncli {

void InstallStopHandlers();
bool StopRequested();

}  // namespace krncli
