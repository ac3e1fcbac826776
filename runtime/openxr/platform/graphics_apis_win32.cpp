// The graphics APIs of the Windows build: none yet, headless sessions only.
#include "graphics.h"

namespace krnxr {

const std::vector<const GraphicsApi*>& GraphicsApis() {
    static const std::vector<const GraphicsApi*> apis;
    return apis;
}

}  // namespace krnxr
