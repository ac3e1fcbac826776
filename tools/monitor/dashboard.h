// The terminal dashboard, rendered to a string: one frame per call.
#pragma once

#include "model.h"

#include <string>

namespace krnmon {

struct RenderOptions {
    // Cursor home, clear each line's rest and everything below, colours.
    // Without it the frame is plain text lines.
    bool ansi = true;
};

std::string RenderDashboard(const MonitorView& view, const RenderOptions& options = {});

}  // namespace krnmon
