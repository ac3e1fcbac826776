/*
 * Drives a POSIX terminal with termios and escape sequences. Prepare saves the input settings
 * before changing them and Restore puts them back; a shared flag pairs the two, so repeating
 * either call does nothing.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace krnterm {

namespace {

bool prepared = false;
bool haveSavedInput = false;
termios savedInput;

}  // namespace

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void Prepare() {
    if (prepared) return;
    prepared = true;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedInput) == 0) {
        haveSavedInput = true;
        termios quiet = savedInput;
        // With ICANON off, keys arrive without waiting for Enter. ISIG stays as it was, so Ctrl+C
        // can still raise its signal.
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
        // A signal that came before any byte was written is no failure, so try again; other errors
        // drop the rest of the text.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace krnterm
