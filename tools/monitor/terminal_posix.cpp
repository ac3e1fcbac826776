#include "terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace krnterm {

namespace {

volatile sig_atomic_t stopFlag = 0;
bool prepared = false;
bool haveSavedInput = false;
termios savedInput;

void OnSignal(int) { stopFlag = 1; }

}  // namespace

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void Prepare() {
    if (prepared) return;
    prepared = true;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedInput) == 0) {
        haveSavedInput = true;
        termios quiet = savedInput;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    Write("\x1b[?25l\x1b[2J\x1b[H");
}

void Restore() {
    if (!prepared) return;
    prepared = false;
    Write("\x1b[0m\x1b[?25h");
    if (haveSavedInput) tcsetattr(STDIN_FILENO, TCSANOW, &savedInput);
}

void InstallStopHandler() {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A closed pipe on standard output must end the loop through a failed
    // write, not kill the process before the session is ended.
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return stopFlag != 0; }

bool Size(int* columns, int* rows) {
    winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
}

bool EscapesTakeColumns() { return false; }

void Write(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace krnterm
