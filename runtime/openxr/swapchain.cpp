// Swapchains: their images live in the session's graphics API; the
// runtime keeps the acquire, wait and release order.
#include "api.h"
#include "graphics.h"
#include "runtime.h"

#include <algorithm>

namespace krnxr {

Swapchain::Swapchain() : Object(kKind) {}
Swapchain::~Swapchain() = default;
Swapchain* CheckSwapchain(XrSwapchain swapchain) { return FindAs<Swapchain>(Raw(swapchain)); }

// ---- swapchains

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateSwapchainFormats(XrSession session, uint32_t capacity, uint32_t* countOutput,
                                                           int64_t* formats) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    std::vector<int64_t> list = s->graphics ? s->graphics->Formats() : std::vector<int64_t>{};
    return FillArray(capacity, countOutput, formats, list);
}

XRAPI_ATTR XrResult XRAPI_CALL xrCreateSwapchain(XrSession session, const XrSwapchainCreateInfo* createInfo,
                                                 XrSwapchain* swapchain) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (createInfo == nullptr || swapchain == nullptr || createInfo->type != XR_TYPE_SWAPCHAIN_CREATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    if (!s->graphics) return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
    std::vector<int64_t> formats = s->graphics->Formats();
    if (std::find(formats.begin(), formats.end(), createInfo->format) == formats.end())
        return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
    if (createInfo->width == 0 || createInfo->height == 0 || createInfo->width > 4096 || createInfo->height > 4096 ||
        createInfo->arraySize == 0 || createInfo->mipCount == 0 || createInfo->faceCount != 1 ||
        createInfo->sampleCount != 1)
        return XR_ERROR_VALIDATION_FAILURE;
    if (createInfo->createFlags != 0) return XR_ERROR_FEATURE_UNSUPPORTED;
    auto made = std::make_unique<Swapchain>();
    made->parent = s->handle;
    made->info = *createInfo;
    made->info.next = nullptr;
    made->imageCount = 3;
    if (XrResult r = s->graphics->CreateImages(made->info, made->imageCount, made->images); r != XR_SUCCESS) return r;
    *swapchain = AsHandle<XrSwapchain>(Register(std::move(made)));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrDestroySwapchain(XrSwapchain swapchain) {
    Guard guard;
    if (CheckSwapchain(swapchain) == nullptr) return XR_ERROR_HANDLE_INVALID;
    Unregister(Raw(swapchain));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateSwapchainImages(XrSwapchain swapchain, uint32_t capacity,
                                                          uint32_t* countOutput, XrSwapchainImageBaseHeader* images) {
    Guard guard;
    Swapchain* sc = CheckSwapchain(swapchain);
    if (sc == nullptr) return XR_ERROR_HANDLE_INVALID;
    Session* s = FindAs<Session>(sc->parent);
    if (s == nullptr || !s->graphics || !sc->images) return XR_ERROR_HANDLE_INVALID;
    return s->graphics->EnumerateImages(*sc->images, capacity, countOutput, images);
}

XRAPI_ATTR XrResult XRAPI_CALL xrAcquireSwapchainImage(XrSwapchain swapchain,
                                                       const XrSwapchainImageAcquireInfo* acquireInfo,
                                                       uint32_t* index) {
    Guard guard;
    Swapchain* sc = CheckSwapchain(swapchain);
    if (sc == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (acquireInfo != nullptr && acquireInfo->type != XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    if (index == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (sc->acquired.size() >= sc->imageCount) return XR_ERROR_CALL_ORDER_INVALID;
    uint32_t i = sc->nextAcquire;
    sc->nextAcquire = (i + 1) % sc->imageCount;
    if (sc->acquired.empty()) sc->waitedOldest = false;
    sc->acquired.push_back(i);
    *index = i;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrWaitSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageWaitInfo* waitInfo) {
    Guard guard;
    Swapchain* sc = CheckSwapchain(swapchain);
    if (sc == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (waitInfo == nullptr || waitInfo->type != XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (sc->acquired.empty() || sc->waitedOldest) return XR_ERROR_CALL_ORDER_INVALID;
    // The images are never in use by this runtime once released: no wait.
    sc->waitedOldest = true;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrReleaseSwapchainImage(XrSwapchain swapchain,
                                                       const XrSwapchainImageReleaseInfo* releaseInfo) {
    Guard guard;
    Swapchain* sc = CheckSwapchain(swapchain);
    if (sc == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (releaseInfo != nullptr && releaseInfo->type != XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    if (sc->acquired.empty() || !sc->waitedOldest) return XR_ERROR_CALL_ORDER_INVALID;
    sc->lastReleased = sc->acquired.front();
    sc->acquired.pop_front();
    sc->waitedOldest = false;
    return XR_SUCCESS;
}

}  // namespace krnxr
