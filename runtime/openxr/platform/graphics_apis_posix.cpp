// The graphics APIs of the Linux build: Vulkan, by either of its bindings.
#include "graphics.h"

namespace krnxr {

extern const GraphicsApi kVulkan2Api;
extern const GraphicsApi kVulkanApi;

const std::vector<const GraphicsApi*>& GraphicsApis() {
    static const std::vector<const GraphicsApi*> apis = {&kVulkan2Api, &kVulkanApi};
    return apis;
}

}  // namespace krnxr
