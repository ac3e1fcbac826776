// Rendering sessions: the graphics APIs' extensions, their session bindings
// and their swapchain images.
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
    // XR_ERROR_FEATURE_UNSUPPORTED for what the device can't make. Caller
    // holds the lock.
    virtual XrResult CreateImages(const XrSwapchainCreateInfo& info, uint32_t count,
                                  std::unique_ptr<SwapchainImages>& images) = 0;
    // Called by xrAcquireSwapchainImage before it hands out `index`: one of
    // the few calls in which a graphics binding lets the runtime use the
    // application's queue. Caller holds the lock.
    virtual XrResult Acquire(SwapchainImages& images, uint32_t index) = 0;
    // The two-call idiom over the images, in the graphics API's structures.
    virtual XrResult EnumerateImages(SwapchainImages& images, uint32_t capacity, uint32_t* countOutput,
                                     XrSwapchainImageBaseHeader* out) = 0;
    // Called by xrEndFrame with the left eye's released image of a
    // projection layer; the frame is kept about once a second. Caller holds
    // the lock.
    virtual void OfferLeftEye(SwapchainImages& images, uint32_t index, const XrRect2Di& rect, uint32_t arrayIndex) = 0;
    // Writes the kept frame (KORRIN_OPENXR_FRAME_PNG) at session end. Caller
    // holds the lock.
    virtual void Finish() = 0;
};

// One graphics API a session can render with: its extension, the
// extension's functions and its session binding. Each API lives in a file of
// its own (graphics_vulkan.cpp, ...); which of them a build has is the OS's
// choice (platform/graphics_apis_*.cpp).
struct GraphicsApi {
    const char* extension;
    uint32_t version;
    // The extension's functions by name; null for other names.
    PFN_xrVoidFunction (*function)(const char* name);
    // The XrStructureType of the binding in xrCreateSession's next chain.
    XrStructureType bindingType;
    // Makes the session's graphics from that binding. Caller holds the lock.
    XrResult (*createSession)(Instance& instance, const XrBaseInStructure& binding,
                              std::unique_ptr<GraphicsSession>& session);
};

// The graphics APIs of this build, in the order the extensions are listed.
const std::vector<const GraphicsApi*>& GraphicsApis();

// The function `name` of a graphics extension the instance enabled; null
// for none. Caller holds the lock.
PFN_xrVoidFunction GraphicsFunction(const Instance& instance, const char* name);

// From xrCreateSession's next chain: `bound` tells whether a graphics
// binding was there; the session is made from it. Caller holds the lock.
XrResult CreateGraphicsSession(Instance& instance, const void* next, bool& bound,
                               std::unique_ptr<GraphicsSession>& session);

}  // namespace krnxr
