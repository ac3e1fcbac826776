// The Windows build: no graphics API yet, headless sessions only. A graphics
// binding that reaches xrCreateSession belongs to an extension the instance
// could not enable.
#include "graphics.h"

namespace krnxr {

const char* GraphicsExtensionName() { return nullptr; }
uint32_t GraphicsExtensionVersion() { return 0; }
PFN_xrVoidFunction GraphicsFunction(const char*) { return nullptr; }

XrResult CreateGraphicsSession(Instance&, const void* next, bool& bound, std::unique_ptr<GraphicsSession>&) {
    bound = false;
    for (auto* s = static_cast<const XrBaseInStructure*>(next); s != nullptr; s = s->next) {
        switch (s->type) {
            case XR_TYPE_GRAPHICS_BINDING_OPENGL_WIN32_KHR:
            case XR_TYPE_GRAPHICS_BINDING_D3D11_KHR:
            case XR_TYPE_GRAPHICS_BINDING_D3D12_KHR:
            case XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR: bound = true; break;
            default: break;
        }
    }
    return bound ? XR_ERROR_GRAPHICS_DEVICE_INVALID : XR_SUCCESS;
}

}  // namespace krnxr
