// The graphics APIs of the Windows build: none yet, headless sessions only.
// Vulkan's code (graphics_vulkan.cpp) is built in and would load
// vulkan-1.dll from the system folder for a Vulkan session; it is offered
// here once such sessions are tested under Wine.
#include "graphics.h"

namespace krnxr {

const std::vector<const GraphicsApi*>& GraphicsApis() {
    static const std::vector<const GraphicsApi*> apis;
    return apis;
}

}  // namespace krnxr
