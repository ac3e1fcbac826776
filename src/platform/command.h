// Running a command line through the system's command interpreter.
#pragma once

namespace krn {

enum class CommandOutcome {
    Ended,            // the interpreter ran and ended by itself, with the exit status it reports
    NotStarted,       // no interpreter could be started
    TimedOut,         // still running after the bound: it and every process it started were ended
    ProgramNotFound,  // RunProgram only: the program is nowhere on the search path
};

// Runs `line` through the command interpreter and waits for it to end, at
// most `boundMs`; then the interpreter and every process started under it are
// ended. The interpreter inherits the environment and the current directory,
// gets no console window, no start-up commands of the user's (AutoRun), and
// its standard streams go to the null device, so that nothing reaches the
// host's console; a redirection inside the line still writes its file.
// With Ended, `*exitStatus` (when not null) receives the interpreter's exit
// status, which is that of the line's last command: 0 for success; on POSIX
// 128 plus the signal's number for one ended by a signal. On POSIX the status
// reaches the library on a pipe of its own as well, so that a host that
// ignores SIGCHLD or reaps every child in a handler of its own changes
// nothing; -1 (never 0) in the one case where it is lost all the same: the
// interpreter ended by a signal and reaped by the host before the library
// saw it.
CommandOutcome RunCommandLine(const char* line, unsigned boundMs, int* exitStatus = nullptr);

// Runs `program` with `arguments` (which may hold a redirection) as
// RunCommandLine does, but names the program by its full path as found along
// the search path (on Windows with the extensions of PATHEXT). The current
// directory is never searched, nor is any search-path entry relative to it:
// that is where the library writes its files, and a program planted there
// would run with the host's rights.
CommandOutcome RunProgram(const char* program, const char* arguments, unsigned boundMs, int* exitStatus = nullptr);

}  // namespace krn
