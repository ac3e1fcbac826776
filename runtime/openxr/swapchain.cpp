// Swapchains: their images live in the session's graphics API; the
// runtime keeps the acquire, wait and release order.
#include "api.h"
#include "graphics.h"
#include "runtime.h"

#include <algorithm>

namespace krnxr {

// Implements the OpenXR swapchain calls: listing formats, creating and destroying swapchains,
// enumerating their images, and the acquire, wait and release cycle. Each entry point takes a
// Guard first, then turns the handle into an object and returns XR_ERROR_HANDLE_INVALID when that
// yields null. Image work goes to the parent session's graphics object, while the order of calls
// is kept in the Swapchain itself. There, acquired is a first-in, first-out queue of held indices,
// waitedOldest speaks only for its front, and nextAcquire walks round the images.
Swapchain::Swapchain() : Object(kKind) {}
Swapchain::~Swapchain() = default;
Swapchain* CheckSwapchain(XrSwapchain swapchain) { return FindAs<Swapchain>(Raw(swapchain)); }

namespace {

// Protected content is listed because OpenXR defines it: it passes the mask test in CheckFlags and
// is then refused there as unsupported, not as invalid.
constexpr XrSwapchainCreateFlags kCreateFlags =
    XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT | XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT;
constexpr XrSwapchainUsageFlags kCoreUsageFlags =
    XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
    XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT |
    XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;

// Bits OpenXR does not define (or that an extension the instance did not
// enable defines) are invalid; defined ones this runtime can't honour are
// unsupported. Caller holds the lock.
XrResult CheckFlags(const Session& s, const XrSwapchainCreateInfo& info) {
    KRNXR_ASSERT_LOCKED();
    XrSwapchainUsageFlags usage = kCoreUsageFlags;
    // The session stores its parent as a handle, so the instance is looked up again; if it isn't
    // found, only the core usage bits are accepted.
    const Instance* inst = FindAs<Instance>(s.parent);
    if (inst != nullptr && (Enabled(*inst, XR_KHR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_EXTENSION_NAME) ||
                            Enabled(*inst, XR_MND_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_EXTENSION_NAME)))
        usage |= XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR;
    // Tested before the protected-content case, so a request with both an undefined bit and the
    // protected bit gets XR_ERROR_VALIDATION_FAILURE.
    if ((info.createFlags & ~kCreateFlags) != 0 || (info.usageFlags & ~usage) != 0) return XR_ERROR_VALIDATION_FAILURE;
    // Nothing here keeps content from the CPU.
    if (info.createFlags & XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT) return XR_ERROR_FEATURE_UNSUPPORTED;
    return XR_SUCCESS;
}

}  // namespace

// ---- swapchains

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateSwapchainFormats(XrSession session, uint32_t capacity, uint32_t* countOutput,
                                                           int64_t* formats) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    // A session without graphics lists no formats, which agrees with xrCreateSwapchain refusing
    // every format for it.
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
    // Each side must lie in 1 to 4096, so 4096 passes and 4097 fails. Array layers and mip levels
    // need only be nonzero here, but cube maps (six faces) and multisampled images are refused.
    if (createInfo->width == 0 || createInfo->height == 0 || createInfo->width > 4096 || createInfo->height > 4096 ||
        createInfo->arraySize == 0 || createInfo->mipCount == 0 || createInfo->faceCount != 1 ||
        createInfo->sampleCount != 1)
        return XR_ERROR_VALIDATION_FAILURE;
    if (XrResult r = CheckFlags(*s, *createInfo); r != XR_SUCCESS) return r;
    auto made = std::make_unique<Swapchain>();
    made->parent = s->handle;
    made->info = *createInfo;
    // The copy outlives this call, while the caller's next chain need not, so the pointer is
    // dropped rather than left to dangle.
    made->info.next = nullptr;
    // A static image is acquired once and shown from then on: one is enough.
    made->imageCount = (createInfo->createFlags & XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT) ? 1 : 3;
    // Images are created before the object is registered: on failure the unique_ptr frees it, no
    // handle exists and *swapchain is left unwritten.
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
    // Held images can't exceed imageCount: with three images, a fourth acquire without a release
    // fails here.
    if (sc->acquired.size() >= sc->imageCount) return XR_ERROR_CALL_ORDER_INVALID;
    // A static image's one acquire has been made once it was released.
    if ((sc->info.createFlags & XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT) && sc->lastReleased >= 0)
        return XR_ERROR_CALL_ORDER_INVALID;
    uint32_t i = sc->nextAcquire;
    Session* s = FindAs<Session>(sc->parent);
    // Runs before any bookkeeping changes, so after a failure nextAcquire and the queue are as
    // they were and a retry asks for the same image.
    if (s != nullptr && s->graphics && sc->images)
        if (XrResult r = s->graphics->Acquire(*sc->images, i); r != XR_SUCCESS) return r;
    // With three images the indices run 0, 1, 2, 0. Because releases take the oldest first and the
    // count is capped above, the index handed out is never one still held.
    sc->nextAcquire = (i + 1) % sc->imageCount;
    // If other images are already held, the flag describes the oldest of them and must survive
    // this acquire.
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
    // One wait is allowed per oldest image; a second before its release is a call-order error,
    // even if newer images are held.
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
    // Release needs a wait since the current front became oldest; an acquire alone isn't enough.
    if (sc->acquired.empty() || !sc->waitedOldest) return XR_ERROR_CALL_ORDER_INVALID;
    // The application doesn't name an image: the oldest goes first. Holding 0 and 1, this releases
    // 0. For a static swapchain, the index stored here also makes later acquires fail.
    sc->lastReleased = sc->acquired.front();
    sc->acquired.pop_front();
    // The next image in the queue is now the oldest and needs a wait of its own.
    sc->waitedOldest = false;
    return XR_SUCCESS;
}

}  // namespace krnxr
