// The graphics APIs of the Linux build: Vulkan.
#include "graphics.h"

namespace krnxr {

extern const GraphicsApi kVulkan2Api;

const std::vector<const GraphicsApi*>& GraphicsApis() {
    static const std::vector<const GraphicsApi*> apis = {&kVulkan2Api};
    return apis;
}

}  // namespace krnxr
