// Sessions: their life cycle and its events, and the frame loop.
#include "api.h"
#include "device.h"
#include "graphics.h"
#include "platform/host_os.h"
#include "runtime.h"
#include "xr_pose.h"

#include <algorithm>
#include <condition_variable>

namespace krnxr {
namespace {

bool Running(const Session& s) { return s.running; }

}  // namespace

Session::Session() : Object(kKind) {}
Session::~Session() = default;

// Stores the new state and queues one event for it. It doesn't check that the transition is legal,
// so callers must walk through the states in order, one call per step, for the application to see
// each of them.
void SetSessionState(Session& session, XrSessionState state) {
    KRNXR_ASSERT_LOCKED();
    session.state = state;
    Instance* inst = FindAs<Instance>(session.parent);
    // Without an instance there is no queue: the state still changes, but no event is sent.
    if (inst == nullptr) return;
    XrEventDataSessionStateChanged event{};
    event.type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
    event.session = AsHandle<XrSession>(session.handle);
    event.state = state;
    event.time = os::Now();
    QueueEvent(*inst, &event, sizeof event);
}

void DestroySessionObjects(uint64_t handle) {
    KRNXR_ASSERT_LOCKED();
    Session* session = FindAs<Session>(handle);
    if (session == nullptr) return;
    if (session->graphics) session->graphics->Finish();
    for (uint64_t space : Children(handle, Kind::Space)) Unregister(space);
    // Swapchain images belong to the graphics session: gone before it.
    for (uint64_t swapchain : Children(handle, Kind::Swapchain)) Unregister(swapchain);
    Instance* inst = FindAs<Instance>(session->parent);
    if (inst != nullptr) {
        // Events of a session that is gone would name a dead handle.
        auto& events = inst->events;
        events.erase(
            std::remove_if(
                events.begin(), events.end(),
                [&](const XrEventDataBuffer& e) {
                    if (e.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED)
                        return Raw(reinterpret_cast<const XrEventDataSessionStateChanged&>(e).session) == handle;
                    if (e.type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED)
                        return Raw(reinterpret_cast<const XrEventDataInteractionProfileChanged&>(e).session) == handle;
                    return false;
                }),
            events.end());
    }
    Unregister(handle);
    // The sampler only reads the device: it takes no lock of the runtime's,
    // so it is joined here without letting the lock go.
    StopSampling();
    ResetDevices();
}

// ---- life cycle

XRAPI_ATTR XrResult XRAPI_CALL xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                               XrSession* session) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (createInfo == nullptr || session == nullptr || createInfo->type != XR_TYPE_SESSION_CREATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    if (createInfo->createFlags != 0) return XR_ERROR_VALIDATION_FAILURE;
    if (XrResult r = CheckSystem(*inst, createInfo->systemId); r != XR_SUCCESS) return r;
    if (!Children(inst->handle, Kind::Session).empty()) return XR_ERROR_LIMIT_REACHED;
    auto made = std::make_unique<Session>();
    bool bound = false;
    if (XrResult r = CreateGraphicsSession(*inst, createInfo->next, bound, made->graphics); r != XR_SUCCESS) return r;
    if (!bound) {
        // Without a graphics binding a session is headless, which needs
        // the extension.
        if (!inst->headless) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
        made->headless = true;
    }
    made->parent = inst->handle;
    uint64_t handle = Register(std::move(made));
    Session& s = *FindAs<Session>(handle);
    ResetDevices();
    StartSampling();
    SetSessionState(s, XR_SESSION_STATE_IDLE);
    SetSessionState(s, XR_SESSION_STATE_READY);
    *session = AsHandle<XrSession>(handle);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrDestroySession(XrSession session) {
    Guard guard;
    if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
    DestroySessionObjects(Raw(session));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (beginInfo == nullptr || beginInfo->type != XR_TYPE_SESSION_BEGIN_INFO) return XR_ERROR_VALIDATION_FAILURE;
    // Headless sessions show nothing, but the view configuration still has
    // to be one the system has.
    if (beginInfo->primaryViewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
        return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    if (s->running) return XR_ERROR_SESSION_RUNNING;
    if (s->state != XR_SESSION_STATE_READY) return XR_ERROR_SESSION_NOT_READY;
    s->running = true;
    s->nextWake = 0;
    s->frameEnded = false;
    uint64_t handle = s->handle;
    // Learned now, while nothing is drawn yet (retried in xrWaitFrame if the
    // device did not answer for both origins). It waits for the device, so
    // not under the runtime's lock.
    guard.Unlock();
    LearnStageOffset();
    RefreshDevices();
    guard.Relock();
    s = FindAs<Session>(handle);
    if (s == nullptr || !s->running) return XR_SUCCESS;
    // A session that renders is synchronized by its first frame
    // (xrEndFrame); one without graphics runs no frame loop and need not.
    if (s->headless) Synchronize(*s);
    return XR_SUCCESS;
}

void Synchronize(Session& s) {
    KRNXR_ASSERT_LOCKED();
    if (s.state != XR_SESSION_STATE_READY || s.exitRequested) return;
    SetSessionState(s, XR_SESSION_STATE_SYNCHRONIZED);
    SetSessionState(s, XR_SESSION_STATE_VISIBLE);
    SetSessionState(s, XR_SESSION_STATE_FOCUSED);
}

XRAPI_ATTR XrResult XRAPI_CALL xrRequestExitSession(XrSession session) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!s->running) return XR_ERROR_SESSION_NOT_RUNNING;
    if (s->exitRequested) return XR_SUCCESS;
    s->exitRequested = true;
    if (s->state == XR_SESSION_STATE_FOCUSED) SetSessionState(*s, XR_SESSION_STATE_VISIBLE);
    if (s->state == XR_SESSION_STATE_VISIBLE) SetSessionState(*s, XR_SESSION_STATE_SYNCHRONIZED);
    // A session that has not run a frame yet is synchronized on its way out:
    // STOPPING follows SYNCHRONIZED only.
    if (s->state == XR_SESSION_STATE_READY) SetSessionState(*s, XR_SESSION_STATE_SYNCHRONIZED);
    SetSessionState(*s, XR_SESSION_STATE_STOPPING);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrEndSession(XrSession session) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!s->running) return XR_ERROR_SESSION_NOT_RUNNING;
    if (s->state != XR_SESSION_STATE_STOPPING) return XR_ERROR_SESSION_NOT_STOPPING;
    s->running = false;
    s->waited = s->begun = false;
    FrameCondition().notify_all();
    if (s->graphics) s->graphics->Finish();
    SetSessionState(*s, XR_SESSION_STATE_IDLE);
    // Only an application's request ends a session here, so the session
    // does not become ready again.
    SetSessionState(*s, XR_SESSION_STATE_EXITING);
    return XR_SUCCESS;
}

// ---- the frame loop

std::condition_variable_any& FrameCondition() {
    static std::condition_variable_any condition;
    return condition;
}

XRAPI_ATTR XrResult XRAPI_CALL xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                           XrFrameState* frameState) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (frameWaitInfo != nullptr && frameWaitInfo->type != XR_TYPE_FRAME_WAIT_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (frameState == nullptr || frameState->type != XR_TYPE_FRAME_STATE) return XR_ERROR_VALIDATION_FAILURE;
    if (!Running(*s)) return XR_ERROR_SESSION_NOT_RUNNING;
    uint64_t handle = s->handle;
    // The frame the previous xrWaitFrame gave out must be begun before the
    // next one is: an application that waits on one thread and begins on
    // another is held here, without the lock, until it has.
    while (s->waited || s->waiting) {
        FrameCondition().wait(guard);
        s = FindAs<Session>(handle);
        if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
        if (!Running(*s)) return XR_ERROR_SESSION_NOT_RUNNING;
    }
    s->waiting = true;
    XrTime now = os::Now();
    XrDuration period = s->framePeriod;
    // One frame per display period; a late caller starts a new cadence
    // rather than catching up.
    XrTime wake = s->nextWake == 0 ? now : s->nextWake;
    if (wake < now) wake = now;
    s->nextWake = wake + period;
    XrPosef unused;
    bool learn = !StageInLocal(unused) && (wake / 1'000'000'000) != ((wake - period) / 1'000'000'000);
    guard.Unlock();
    if (learn) LearnStageOffset();  // about once a second until it is known
    DrainDeviceEvents();
    os::SleepUntil(wake);
    guard.Relock();
    s = FindAs<Session>(handle);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    s->waiting = false;
    FrameCondition().notify_all();
    if (!Running(*s)) return XR_ERROR_SESSION_NOT_RUNNING;
    s->waited = true;
    // Never earlier than a display time already given out, however the
    // cadence restarted.
    XrTime display = std::max(wake + period, s->lastDisplayTime + 1);
    s->lastDisplayTime = display;
    frameState->predictedDisplayTime = display;
    frameState->predictedDisplayPeriod = period;
    frameState->shouldRender =
        (s->state == XR_SESSION_STATE_VISIBLE || s->state == XR_SESSION_STATE_FOCUSED) ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (frameBeginInfo != nullptr && frameBeginInfo->type != XR_TYPE_FRAME_BEGIN_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    if (!Running(*s)) return XR_ERROR_SESSION_NOT_RUNNING;
    if (!s->waited) return XR_ERROR_CALL_ORDER_INVALID;
    s->waited = false;
    FrameCondition().notify_all();
    if (s->begun) return XR_FRAME_DISCARDED;  // the frame begun before is dropped
    s->begun = true;
    return XR_SUCCESS;
}

namespace {

// Checks that a layer's image can be read: the swapchain belongs to this session, an image has
// been released, and the rectangle and array index lie inside it. `out` is set only on success.
XrResult CheckSubImage(const Session& s, const XrSwapchainSubImage& sub, Swapchain** out) {
    Swapchain* sc = CheckSwapchain(sub.swapchain);
    if (sc == nullptr || sc->parent != s.handle) return XR_ERROR_HANDLE_INVALID;
    // lastReleased is -1 until the first release, so before that there is no finished image to
    // show.
    if (sc->lastReleased < 0) return XR_ERROR_LAYER_INVALID;
    const XrRect2Di& r = sub.imageRect;
    // The sums are made in 64 bits because an offset of 2147483647 plus a width of 1 would
    // overflow 32. A rectangle may touch the edge: offset 1000 with width 24 fits an image 1024
    // wide, width 25 doesn't.
    if (r.offset.x < 0 || r.offset.y < 0 || r.extent.width <= 0 || r.extent.height <= 0 ||
        static_cast<int64_t>(r.offset.x) + r.extent.width > sc->info.width ||
        static_cast<int64_t>(r.offset.y) + r.extent.height > sc->info.height)
        return XR_ERROR_SWAPCHAIN_RECT_INVALID;
    if (sub.imageArrayIndex >= sc->info.arraySize) return XR_ERROR_VALIDATION_FAILURE;
    *out = sc;
    return XR_SUCCESS;
}

// XR_KHR_composition_layer_depth: a view's depth image, checked as its
// colour image is; nothing is composed, so it is not read.
XrResult CheckDepthInfo(const Session& s, const void* next) {
    for (auto* n = static_cast<const XrBaseInStructure*>(next); n != nullptr; n = n->next) {
        if (n->type != XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR) continue;
        const Instance* inst = FindAs<Instance>(s.parent);
        if (inst == nullptr || !Enabled(*inst, XR_KHR_COMPOSITION_LAYER_DEPTH_EXTENSION_NAME))
            return XR_ERROR_VALIDATION_FAILURE;
        auto* d = reinterpret_cast<const XrCompositionLayerDepthInfoKHR*>(n);
        Swapchain* chain = nullptr;
        if (XrResult r = CheckSubImage(s, d->subImage, &chain); r != XR_SUCCESS) return r;
        if (!(d->minDepth >= 0.0f && d->minDepth <= 1.0f) || !(d->maxDepth >= 0.0f && d->maxDepth <= 1.0f) ||
            d->minDepth > d->maxDepth || d->nearZ == d->farZ)
            return XR_ERROR_VALIDATION_FAILURE;
    }
    return XR_SUCCESS;
}

XrResult CheckLayer(Session& s, const XrCompositionLayerBaseHeader* layer, bool keepFrame) {
    if (layer == nullptr) return XR_ERROR_LAYER_INVALID;
    if (FindAs<Space>(Raw(layer->space)) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (FindAs<Space>(Raw(layer->space))->parent != s.handle) return XR_ERROR_VALIDATION_FAILURE;
    if (layer->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
        auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
        if (p->viewCount != 2 || p->views == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        Swapchain* chains[2] = {nullptr, nullptr};
        for (uint32_t i = 0; i < 2; ++i) {
            if (p->views[i].type != XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW) return XR_ERROR_VALIDATION_FAILURE;
            if (!PoseIsValid(p->views[i].pose)) return XR_ERROR_POSE_INVALID;
            if (XrResult r = CheckSubImage(s, p->views[i].subImage, &chains[i]); r != XR_SUCCESS) return r;
            if (XrResult r = CheckDepthInfo(s, p->views[i].next); r != XR_SUCCESS) return r;
        }
        if (keepFrame && s.graphics && chains[0]->images)
            s.graphics->OfferLeftEye(*chains[0]->images, static_cast<uint32_t>(chains[0]->lastReleased),
                                     p->views[0].subImage.imageRect, p->views[0].subImage.imageArrayIndex);
        return XR_SUCCESS;
    }
    if (layer->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
        auto* q = reinterpret_cast<const XrCompositionLayerQuad*>(layer);
        if (!PoseIsValid(q->pose)) return XR_ERROR_POSE_INVALID;
        Swapchain* chain = nullptr;
        return CheckSubImage(s, q->subImage, &chain);
    }
    return XR_ERROR_LAYER_INVALID;
}

}  // namespace

XRAPI_ATTR XrResult XRAPI_CALL xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (frameEndInfo == nullptr || frameEndInfo->type != XR_TYPE_FRAME_END_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (!Running(*s)) return XR_ERROR_SESSION_NOT_RUNNING;
    if (!s->begun) return XR_ERROR_CALL_ORDER_INVALID;
    if (frameEndInfo->displayTime <= 0) return XR_ERROR_TIME_INVALID;
    if (frameEndInfo->environmentBlendMode != XR_ENVIRONMENT_BLEND_MODE_OPAQUE)
        return XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED;
    if (frameEndInfo->layerCount > XR_MIN_COMPOSITION_LAYERS_SUPPORTED) return XR_ERROR_LAYER_LIMIT_EXCEEDED;
    if (frameEndInfo->layerCount > 0 && frameEndInfo->layers == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (s->headless) {
        // Nothing is shown, so there is nothing a layer could get wrong:
        // an application's frame loop may submit what it always does.
        for (uint32_t i = 0; i < frameEndInfo->layerCount; ++i)
            if (frameEndInfo->layers[i] == nullptr) return XR_ERROR_LAYER_INVALID;
        s->begun = false;
        return XR_SUCCESS;
    }
    // Checked whole before anything is kept: a refused frame keeps nothing.
    for (uint32_t i = 0; i < frameEndInfo->layerCount; ++i)
        if (XrResult r = CheckLayer(*s, frameEndInfo->layers[i], false); r != XR_SUCCESS) return r;
    bool kept = false;
    for (uint32_t i = 0; i < frameEndInfo->layerCount && !kept; ++i) {
        if (frameEndInfo->layers[i]->type != XR_TYPE_COMPOSITION_LAYER_PROJECTION) continue;
        CheckLayer(*s, frameEndInfo->layers[i], true);
        kept = true;
    }
    s->begun = false;
    // The application's frame loop runs: the session is synchronized with
    // the display from its first frame on.
    if (!s->frameEnded) {
        s->frameEnded = true;
        Synchronize(*s);
    }
    return XR_SUCCESS;
}

// ---- XR_FB_display_refresh_rate

namespace {

// The rates xrWaitFrame paces at; 90 Hz, a headset's usual rate, unless the
// application asks for another.
const std::vector<float> kRefreshRates = {60.0f, 72.0f, 90.0f, 120.0f};
constexpr float kDefaultRefreshRate = 90.0f;

XrDuration PeriodOf(float rate) { return static_cast<XrDuration>(1e9 / rate + 0.5); }

float RateOf(XrDuration period) {
    for (float rate : kRefreshRates)
        if (PeriodOf(rate) == period) return rate;
    return kDefaultRefreshRate;
}

}  // namespace

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateDisplayRefreshRatesFB(XrSession session, uint32_t capacity,
                                                                uint32_t* countOutput, float* rates) {
    Guard guard;
    if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
    return FillArray(capacity, countOutput, rates, kRefreshRates);
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetDisplayRefreshRateFB(XrSession session, float* rate) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (rate == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *rate = RateOf(s->framePeriod);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrRequestDisplayRefreshRateFB(XrSession session, float rate) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    // 0 asks for the runtime's own choice.
    float wanted = rate == 0.0f ? kDefaultRefreshRate : rate;
    if (std::find(kRefreshRates.begin(), kRefreshRates.end(), wanted) == kRefreshRates.end())
        return XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_FB;
    float from = RateOf(s->framePeriod);
    if (from == wanted) return XR_SUCCESS;
    s->framePeriod = PeriodOf(wanted);
    Instance* inst = FindAs<Instance>(s->parent);
    if (inst != nullptr) {
        XrEventDataDisplayRefreshRateChangedFB event{XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB};
        event.fromDisplayRefreshRate = from;
        event.toDisplayRefreshRate = wanted;
        QueueEvent(*inst, &event, sizeof event);
    }
    return XR_SUCCESS;
}

}  // namespace krnxr
