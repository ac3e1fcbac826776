/*
 * Drives a Windows console through its mode flags and escape sequences. Prepare records the output
 * and input modes separately, because either stream may be redirected, and Restore puts back just
 * those that could be read. Text goes straight to the output handle, past the C runtime's buffers.
 */
#include "terminal.h"

#include <windows.h>

#include <atomic>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace krnterm {

namespace {

bool prepared = false;
bool haveOutputMode = false, haveInputMode = false;
DWORD savedOutputMode = 0, savedInputMode = 0;

}  // namespace

bool OutputIsTerminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void Prepare() {
    if (prepared) return;
    prepared = true;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(out, &savedOutputMode)) {
        haveOutputMode = true;
        SetConsoleMode(out, savedOutputMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleMode(in, &savedInputMode)) {
        haveInputMode = true;
        // Echo works only together with line input, so both are cleared. ENABLE_PROCESSED_INPUT
        // keeps its value, which leaves Ctrl+C handling as it was.
        SetConsoleMode(in, savedInputMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT));
    }
    // Ends with a line end: Wine's console counts escape bytes as columns
    // of the line they are on, which would be the first frame's first line.
    Write("\x1b[?25l\x1b[2J\x1b[H\n");
}

void Restore() {
    if (!prepared) return;
    prepared = false;
    // Written before the modes go back: with escape processing off, these bytes could show up as
    // characters.
    Write("\x1b[0m\x1b[?25h");
    if (haveOutputMode) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), savedOutputMode);
    if (haveInputMode) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedInputMode);
}

bool Size(int* columns, int* rows) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    // srWindow is the visible part of the buffer and its edges are inclusive: Left 0 and Right 79
    // make 80 columns.
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
    *columns = info.srWindow.Right - info.srWindow.Left + 1;
    *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return *columns > 0 && *rows > 0;
}

bool EscapesTakeColumns() {
    // Only Wine's ntdll exports this.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void Write(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so long text goes in pieces: 150000 bytes as 65536,
        // 65536 and 18928, if each is written whole.
        DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
        if (!WriteFile(out, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        left -= written;
    }
}

}  // namespace krnterm
