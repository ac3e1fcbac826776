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

}  // namespace

CommandOutcome RunCommandLine(const char* line, unsigned boundMs, int* exitStatus) {
    if (exitStatus != nullptr) *exitStatus = 0;
    // posix_spawn rather than fork: the host may have many threads, and a
    // forked child of a threaded process may only call async-signal-safe
    // functions before exec.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return CommandOutcome::NotStarted;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A process group of its own: a command ended at its bound is ended
    // with every process it started.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return CommandOutcome::NotStarted;
    }
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, const_cast<char*>(line), nullptr};
    pid_t child = 0;
    int rc = posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return CommandOutcome::NotStarted;

    // The library installs no SIGCHLD handler in the host: it looks.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pause = 1;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (exitStatus != nullptr) {
                *exitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                              : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                    : 0;
            }
            return CommandOutcome::Ended;
        }
        if (done < 0 && errno != EINTR) return CommandOutcome::Ended;  // reaped unseen: status lost
        if (MillisecondsSince(start) >= static_cast<long>(boundMs)) break;
        PauseMilliseconds(pause);
        if (pause < kPollPauseMaxMs) pause *= 2;
    }
    kill(-child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return CommandOutcome::TimedOut;
}

CommandOutcome RunProgram(const char* program, const char* arguments, unsigned boundMs, int* exitStatus) {
    std::string path = FindOnSearchPath(program);
    if (path.empty()) return CommandOutcome::ProgramNotFound;
    std::string line = ShellQuoted(path) + arguments;
    return RunCommandLine(line.c_str(), boundMs, exitStatus);
}

}  // namespace krn
