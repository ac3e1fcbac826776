// Running a command line through the system's command interpreter.
#pragma once

namespace krn {

// Runs `line` through the command interpreter and waits for it to end; the
// exit status is not reported. The interpreter inherits the environment and
// the current directory, gets no console window, and its standard streams go
// to the null device, so that nothing reaches the host's console; a
// redirection inside the line still writes its file.
void RunCommandLine(const char* line);

}  // namespace krn
