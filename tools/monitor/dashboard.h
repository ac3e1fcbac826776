// The terminal dashboard, rendered to a string: one frame per call. Laid out
// for 80 columns and 24 rows; a smaller terminal gets each line and the frame
// cut to fit, so that nothing wraps or scrolls.
#pragma once

#include "model.h"

#include <string>

namespace krnmon {

struct RenderOptions {
    // Cursor home, clear each line's rest and everything below, colours.
    // Without it the frame is plain text lines.
    bool ansi = true;
    // The terminal's size; 0 for no limit. A frame uses at most rows - 1
    // lines (a line end on the last row would scroll the screen) and
    // columns - 1 characters a line.
    int columns = 0;
    int rows = 0;
    // The console counts the bytes of escape sequences as columns (Wine's
    // console does) and would wrap a line that holds many of them.
    bool escapesTakeColumns = false;
    // The "Ctrl+C quits" line: only while the dashboard runs, not in a frame
    // printed once.
    bool quitHint = true;
};

// How many of the kept events and texts the dashboard shows.
inline constexpr std::size_t kShownEvents = 5;
inline constexpr std::size_t kShownTexts = 3;

std::string RenderDashboard(const MonitorView& view, const RenderOptions& options = {});

}  // namespace krnmon
