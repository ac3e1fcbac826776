#include "platform/command.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace krn {
namespace {

// The longest pause between two looks at a running command.
constexpr long kPollPauseMaxMs = 10;

void PauseMilliseconds(long milliseconds) {
    timespec pause{};
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (milliseconds % 1000) * 1000000L;
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

long MillisecondsSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// The program as the shell would find it along PATH, except that an empty
// or relative entry, which the shell takes as (or relative to) the current
// directory, is passed over.
std::string FindOnSearchPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string list;
    if (path != nullptr) {
        list = path;
    } else {
        std::size_t needed = confstr(_CS_PATH, nullptr, 0);
        if (needed > 0) {
            list.resize(needed);
            confstr(_CS_PATH, &list[0], needed);
            list.resize(needed - 1);
        }
    }
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string directory = list.substr(start, end - start);
        start = end + 1;
        if (directory.empty() || directory[0] != '/') continue;
        std::string candidate = directory + (directory.back() == '/' ? "" : "/") + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// One shell word that stands for `text` exactly.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The status of the line, as the shell reports it on descriptor 3 before it
// ends. The host may ignore SIGCHLD or reap every child in a handler of its
// own, and then waitpid never sees the interpreter's status: the pipe is the
// library's own and carries it whatever the host does. The line runs in a
// shell of its own (so that its own "exit" still reports) without
// descriptor 3, so that a process it leaves running (a debug-bridge daemon)
// holds no end of the pipe.
constexpr const char* kReportingShell = "/bin/sh -c \"$1\" 3>&-; s=$?; echo \"$s\" >&3; exit \"$s\"";

// The status the shell reported: the number on its line, or -1 when no
// whole line came.
int ReportedStatus(const std::string& report) {
    std::size_t end = report.find('\n');
    if (end == std::string::npos || end == 0 || end > 3) return -1;
    int status = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (report[i] < '0' || report[i] > '9') return -1;
        status = status * 10 + (report[i] - '0');
    }
    return status;
}

// Reads what is in the pipe now into `*report`; false once it is at its
// end (the shell and everything that held the write end have ended).
bool ReadReport(int fd, std::string* report) {
    char buffer[16];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (report->size() < 16) report->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

int StatusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : -1;
}

// A pipe whose read end does not block, both ends closed on exec (the
// child gets the write end as descriptor 3 by its spawn actions); the write
// end is never descriptor 3 itself, whose dup2 onto itself would leave it
// closed on exec.
bool OpenReportPipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    if (ends[1] == 3) {
        int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, 4);
        close(ends[1]);
        if (moved < 0) {
            close(ends[0]);
            return false;
        }
        ends[1] = moved;
    }
    return true;
}

CommandOutcome Spawn(const char* line, int reportEnd, pid_t* child) {
    // posix_spawn rather than fork: the host may have many threads, and a
    // forked child of a threaded process may only call async-signal-safe
    // functions before exec.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return CommandOutcome::NotStarted;
    // The report's end first: a host with its standard input closed may
    // have been given descriptor 0 for it.
    posix_spawn_file_actions_adddup2(&actions, reportEnd, 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A process group of its own: a command ended at its bound is ended
    // with every process it started. SIGCHLD at its default, whatever the
    // host's: an ignored one is inherited, and the shell could not wait for
    // the line then.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return CommandOutcome::NotStarted;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char name[] = "sh";
    char* argv[] = {shell, dashC, const_cast<char*>(kReportingShell), name, const_cast<char*>(line), nullptr};
    int rc = posix_spawn(child, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? CommandOutcome::Ended : CommandOutcome::NotStarted;
}

}  // namespace

CommandOutcome RunCommandLine(const char* line, unsigned boundMs, int* exitStatus) {
    if (exitStatus != nullptr) *exitStatus = 0;
    int report[2];
    if (!OpenReportPipe(report)) return CommandOutcome::NotStarted;
    pid_t child = 0;
    CommandOutcome started = Spawn(line, report[1], &child);
    close(report[1]);
    if (started != CommandOutcome::Ended) {
        close(report[0]);
        return started;
    }

    // The library installs no SIGCHLD handler in the host: it looks, at the
    // shell's status where waitpid still has it, else at the shell's report.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pause = 1;
    int status = -1;
    std::string text;
    for (;;) {
        bool open = ReadReport(report[0], &text);
        int waitStatus = 0;
        pid_t done = waitpid(child, &waitStatus, WNOHANG);
        if (done == child) {
            status = StatusOf(waitStatus);
            break;
        }
        if (done < 0 && errno == ECHILD) {
            // Reaped by the host: the shell has ended, so its report, if it
            // made one, is in the pipe by now.
            ReadReport(report[0], &text);
            status = ReportedStatus(text);
            break;
        }
        if (!open && ReportedStatus(text) < 0) {
            // The pipe closed with no report: the shell was ended by a
            // signal; waitpid tells which unless the host reaps it first.
            int waited = 0;
            while ((waited = waitpid(child, &waitStatus, 0)) < 0 && errno == EINTR) {}
            status = waited == child ? StatusOf(waitStatus) : -1;
            break;
        }
        if (MillisecondsSince(start) >= static_cast<long>(boundMs)) {
            kill(-child, SIGKILL);
            while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {}
            close(report[0]);
            return CommandOutcome::TimedOut;
        }
        PauseMilliseconds(pause);
        if (pause < kPollPauseMaxMs) pause *= 2;
    }
    close(report[0]);
    if (exitStatus != nullptr) *exitStatus = status;
    return CommandOutcome::Ended;
}

CommandOutcome RunProgram(const char* program, const char* arguments, unsigned boundMs, int* exitStatus) {
    std::string path = FindOnSearchPath(program);
    if (path.empty()) return CommandOutcome::ProgramNotFound;
    std::string line = ShellQuoted(path) + arguments;
    return RunCommandLine(line.c_str(), boundMs, exitStatus);
}

}  // namespace krn
