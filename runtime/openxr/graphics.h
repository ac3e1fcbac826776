// Rendering sessions: the graphics API's extension, its session binding and
// its swapchain images. Vulkan (XR_KHR_vulkan_enable2) on Linux; the Windows
// build has none yet and offers headless sessions only.
#pragma once

#include <openxr/openxr.h>

#include "runtime.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace krnxr {

struct SwapchainImages {
    virtual ~SwapchainImages() = default;
};

struct GraphicsSession {
    virtual ~GraphicsSession() = default;
    virtual std::vector<int64_t> Formats() const = 0;
    virtual XrResult CreateImages(const XrSwapchainCreateInfo& info, uint32_t count,
                                  std::unique_ptr<SwapchainImages>& images) = 0;
    // The two-call idiom over the images, in the graphics API's structures.
    virtual XrResult EnumerateImages(SwapchainImages& images, uint32_t capacity, uint32_t* countOutput,
                                     XrSwapchainImageBaseHeader* out) = 0;
    // Called by xrEndFrame with the left eye's released image of a
    // projection layer; the frame is kept about once a second.
    virtual void OfferLeftEye(SwapchainImages& images, uint32_t index, const XrRect2Di& rect, uint32_t arrayIndex) = 0;
    // Writes the kept frame (KORRIN_OPENXR_FRAME_PNG) at session end.
    virtual void Finish() = 0;
};

// The graphics extension's name (null when this build has none), version
// and functions by name.
const char* GraphicsExtensionName();
uint32_t GraphicsExtensionVersion();
PFN_xrVoidFunction GraphicsFunction(const char* name);

// From xrCreateSession's next chain: `bound` tells whether a graphics
// binding was there; the session is made from it. Caller holds the lock.
XrResult CreateGraphicsSession(Instance& instance, const void* next, bool& bound,
                               std::unique_ptr<GraphicsSession>& session);

}  // namespace krnxr
