// The console, one file per OS: escape sequences switched on, the cursor
// hidden while the dashboard runs, Ctrl+C turned into a request to stop, and
// everything put back as it was at the end.
#pragma once

#include <string>

namespace krnterm {

// True when standard output is a terminal (a console on Windows).
bool OutputIsTerminal();

// Prepares the terminal for the dashboard: escape sequences on (Windows:
// virtual-terminal processing), no echo of typed keys, cursor hidden, screen
// cleared. Restore() undoes it; it is safe to call twice.
void Prepare();
void Restore();

// The visible size of the terminal on standard output; false when it is not
// a terminal or the size is unknown.
bool Size(int* columns, int* rows);

// True where the console counts the bytes of escape sequences as columns:
// Wine's console, which otherwise wraps lines that a real one would not.
bool EscapesTakeColumns();

// Writes all of `text` to standard output and flushes it.
void Write(const std::string& text);

}  // namespace krnterm
