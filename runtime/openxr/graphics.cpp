// What every graphics API shares: finding the extension's functions and the
// session binding among those the instance enabled.
#include "graphics.h"

namespace krnxr {
namespace {

// Session bindings of every graphics API OpenXR has, built here or not: one
// of them in the chain means the application asked for rendering.
bool IsGraphicsBinding(XrStructureType type) {
    switch (type) {
        case XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR:
        case XR_TYPE_GRAPHICS_BINDING_OPENGL_XCB_KHR:
        case XR_TYPE_GRAPHICS_BINDING_OPENGL_WAYLAND_KHR:
        case XR_TYPE_GRAPHICS_BINDING_OPENGL_WIN32_KHR:
        case XR_TYPE_GRAPHICS_BINDING_OPENGL_ES_ANDROID_KHR:
        case XR_TYPE_GRAPHICS_BINDING_EGL_MNDX:
        case XR_TYPE_GRAPHICS_BINDING_D3D11_KHR:
        case XR_TYPE_GRAPHICS_BINDING_D3D12_KHR:
        case XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR: return true;
        default: return false;
    }
}

}  // namespace

PFN_xrVoidFunction GraphicsFunction(const Instance& instance, const char* name) {
    KRNXR_ASSERT_LOCKED();
    for (const GraphicsApi* api : GraphicsApis()) {
        if (!Enabled(instance, api->extension)) continue;
        if (PFN_xrVoidFunction f = api->function(name)) return f;
    }
    return nullptr;
}

XrResult CreateGraphicsSession(Instance& instance, const void* next, bool& bound,
                               std::unique_ptr<GraphicsSession>& session) {
    KRNXR_ASSERT_LOCKED();
    bound = false;
    for (auto* s = static_cast<const XrBaseInStructure*>(next); s != nullptr; s = s->next) {
        if (!IsGraphicsBinding(s->type)) continue;
        bound = true;
        // Several APIs may share a binding (Vulkan's two extensions): the
        // first enabled one that takes it makes the session.
        for (const GraphicsApi* api : GraphicsApis())
            if (api->bindingType == s->type && Enabled(instance, api->extension))
                return api->createSession(instance, *s, session);
        // A binding of an API this build lacks, or whose extension the
        // instance did not enable.
        return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    }
    return XR_SUCCESS;
}

}  // namespace krnxr
