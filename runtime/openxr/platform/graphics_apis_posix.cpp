// The graphics APIs of the Linux build: Vulkan, by either of its bindings,
// and OpenGL on X11 or EGL.
#include "graphics.h"

namespace krnxr {

extern const GraphicsApi kVulkan2Api;
extern const GraphicsApi kVulkanApi;
extern const GraphicsApi kOpenGlApi;
extern const GraphicsApi kEglApi;

const std::vector<const GraphicsApi*>& GraphicsApis() {
    static const std::vector<const GraphicsApi*> apis = {&kVulkan2Api, &kVulkanApi, &kOpenGlApi, &kEglApi};
    return apis;
}

}  // namespace krnxr
