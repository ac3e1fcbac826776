// Sessions: their life cycle and its events, the frame loop, reference and
// action spaces, views and swapchains.
#include "api.h"
#include "device.h"
#include "graphics.h"
#include "platform/host_os.h"
#include "runtime.h"
#include "xr_pose.h"

#include <algorithm>
#include <cmath>

namespace krnxr {
namespace {

// Null for a handle that is unknown, already destroyed or of another kind, which the entry points
// report as XR_ERROR_HANDLE_INVALID. Needs the lock, like FindAs.
Session* CheckSession(XrSession session) { return FindAs<Session>(Raw(session)); }

// Half the distance between the eyes, and each eye's field of view (45
// degrees to every side).
constexpr float kHalfEyeSeparation = 0.0315f;
// OpenXR takes these angles in radians: 0.7853982 is pi / 4. Positions are in metres, so the eyes
// stand 2 * 0.0315 = 0.063 m apart.
constexpr float kHalfFov = 0.7853982f;

bool Running(const Session& s) { return s.running; }

}  // namespace

// These are defined here, not in runtime.h, because the unique_ptr members point to types that are
// only declared there. Destroying them needs the full types from graphics.h.
Session::Session() : Object(kKind) {}
Session::~Session() = default;
Swapchain::Swapchain() : Object(kKind) {}
Swapchain::~Swapchain() = default;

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

// Tears down in dependency order: graphics work first, then spaces and swapchains, then queued
// events, and the session last. An unknown handle is ignored.
void DestroySessionObjects(uint64_t handle) {
    KRNXR_ASSERT_LOCKED();
    Session* session = FindAs<Session>(handle);
    if (session == nullptr) return;
    // Done while the swapchains and their images still exist.
    if (session->graphics) session->graphics->Finish();
    // Children returns a separate list of handles, so removing objects inside the loop doesn't
    // disturb the iteration.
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
                    // The buffer's type field says which event structure it really holds, so it
                    // must be tested before the cast. Other events name no session here and stay
                    // queued.
                    if (e.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED)
                        return Raw(reinterpret_cast<const XrEventDataSessionStateChanged&>(e).session) == handle;
                    if (e.type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED)
                        return Raw(reinterpret_cast<const XrEventDataInteractionProfileChanged&>(e).session) == handle;
                    return false;
                }),
            events.end());
    }
    // Removes the session object itself; `session` must not be used after this line.
    Unregister(handle);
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
    // One session at a time: a second create fails until the first is destroyed.
    if (!Children(inst->handle, Kind::Session).empty()) return XR_ERROR_LIMIT_REACHED;
    // Owned locally until Register takes it over, so each early return below frees the half-made
    // session and leaves nothing in the table.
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
    // `made` was moved from, so the session is reached through its new handle.
    Session& s = *FindAs<Session>(handle);
    ResetDevices();
    // Both events are queued at once. READY is the state xrBeginSession demands, so no further
    // step is needed before the application may begin.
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
    // A headless session shows no views, so its view configuration is not checked.
    if (!s->headless && beginInfo->primaryViewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
        return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    // Tested before the state: a running session is no longer READY and would otherwise get the
    // less exact XR_ERROR_SESSION_NOT_READY.
    if (s->running) return XR_ERROR_SESSION_RUNNING;
    if (s->state != XR_SESSION_STATE_READY) return XR_ERROR_SESSION_NOT_READY;
    s->running = true;
    // Zero tells xrWaitFrame to start its cadence at the time of its first call.
    s->nextWake = 0;
    // Learned now, while nothing is drawn yet; retried in xrWaitFrame if the
    // device did not answer for both origins.
    LearnStageOffset();
    RefreshDevices();
    // The session goes straight to FOCUSED without waiting for a first frame. The steps between
    // are still sent, so the application receives three events in the order OpenXR defines.
    SetSessionState(*s, XR_SESSION_STATE_SYNCHRONIZED);
    SetSessionState(*s, XR_SESSION_STATE_VISIBLE);
    SetSessionState(*s, XR_SESSION_STATE_FOCUSED);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrRequestExitSession(XrSession session) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!s->running) return XR_ERROR_SESSION_NOT_RUNNING;
    // A repeated request succeeds but queues nothing, so the application doesn't get the stopping
    // events twice.
    if (s->exitRequested) return XR_SUCCESS;
    s->exitRequested = true;
    // Steps down one state at a time. The second test reads the state the first may have just set,
    // so from FOCUSED the application sees VISIBLE, SYNCHRONIZED and STOPPING. Swapping the two
    // lines would skip SYNCHRONIZED.
    if (s->state == XR_SESSION_STATE_FOCUSED) SetSessionState(*s, XR_SESSION_STATE_VISIBLE);
    if (s->state == XR_SESSION_STATE_VISIBLE) SetSessionState(*s, XR_SESSION_STATE_SYNCHRONIZED);
    SetSessionState(*s, XR_SESSION_STATE_STOPPING);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrEndSession(XrSession session) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!s->running) return XR_ERROR_SESSION_NOT_RUNNING;
    // STOPPING is entered only through xrRequestExitSession, so a session can't be ended without
    // that request.
    if (s->state != XR_SESSION_STATE_STOPPING) return XR_ERROR_SESSION_NOT_STOPPING;
    s->running = false;
    // Drops a frame left waited or begun, so no half-finished frame outlives the running session.
    s->waited = s->begun = false;
    if (s->graphics) s->graphics->Finish();
    SetSessionState(*s, XR_SESSION_STATE_IDLE);
    // Only an application's request ends a session here, so the session
    // does not become ready again.
    SetSessionState(*s, XR_SESSION_STATE_EXITING);
    return XR_SUCCESS;
}

// ---- the frame loop

XRAPI_ATTR XrResult XRAPI_CALL xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                           XrFrameState* frameState) {
    // Paces the application: picks a wake time, sleeps without the lock, then fills in the frame's
    // timing. The arguments are checked before the sleep, so a bad call returns at once.
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (frameWaitInfo != nullptr && frameWaitInfo->type != XR_TYPE_FRAME_WAIT_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (frameState == nullptr || frameState->type != XR_TYPE_FRAME_STATE) return XR_ERROR_VALIDATION_FAILURE;
    if (!Running(*s)) return XR_ERROR_SESSION_NOT_RUNNING;
    XrTime now = os::Now();
    // One frame per device cycle; a late caller starts a new cadence
    // rather than catching up.
    XrTime wake = s->nextWake == 0 ? now : s->nextWake;
    // With times in ms: a first call at 100 wakes at 100 and sets nextWake to 106. A call at 103
    // sleeps until 106 and sets 112. A call at 130 is late, so it wakes at 130 and sets 136, and
    // the missed cycles are skipped.
    if (wake < now) wake = now;
    // Reserved before the lock is released, so a second thread calling meanwhile gets the
    // following slot instead of the same one.
    s->nextWake = wake + kFramePeriod;
    // The handle is kept because the session may be destroyed while the lock is open, which would
    // leave `s` dangling.
    uint64_t handle = s->handle;
    guard.Unlock();
    os::SleepUntil(wake);
    guard.Relock();
    // Looked up again after the sleep; null means the session was destroyed meanwhile. No pointer
    // taken before Unlock may be used past this point.
    s = FindAs<Session>(handle);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    XrPosef unused;
    // True when a whole second lies between this wake and one period earlier. A wake at 12.003 s
    // compares 12 with 11 and tries again; one at 12.009 s compares 12 with 12 and doesn't. The
    // pose itself is not needed, just whether there is one.
    if (!StageInLocal(unused) && (wake / 1'000'000'000) != ((wake - kFramePeriod) / 1'000'000'000))
        LearnStageOffset();  // about once a second until it is known
    DrainDeviceEvents();
    // Allows one xrBeginFrame. It is a flag and not a count, so two waits in a row still permit a
    // single begin.
    s->waited = true;
    // One period after the wake, which is also the next wake time: waking at 106 ms predicts
    // display at 112 ms.
    s->lastDisplayTime = wake + kFramePeriod;
    frameState->predictedDisplayTime = s->lastDisplayTime;
    frameState->predictedDisplayPeriod = kFramePeriod;
    // False once an exit was requested, since the state is then STOPPING. The loop itself keeps
    // running until xrEndSession.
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
    // The wait is used up even when the call goes on to discard a frame, so the next begin needs
    // its own xrWaitFrame.
    s->waited = false;
    // `begun` stays set: the new frame takes the place of the dropped one, and a single xrEndFrame
    // closes it. XR_FRAME_DISCARDED is a success code.
    if (s->begun) return XR_FRAME_DISCARDED;  // the frame begun before is dropped
    s->begun = true;
    return XR_SUCCESS;
}

namespace {

Swapchain* CheckSwapchain(XrSwapchain swapchain) { return FindAs<Swapchain>(Raw(swapchain)); }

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

// Validates one layer. With keepFrame set it also offers the left eye's image to the graphics
// session, which is why xrEndFrame calls it first without the flag for all layers and then once
// with it.
XrResult CheckLayer(Session& s, const XrCompositionLayerBaseHeader* layer, bool keepFrame) {
    if (layer == nullptr) return XR_ERROR_LAYER_INVALID;
    if (FindAs<Space>(Raw(layer->space)) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (FindAs<Space>(Raw(layer->space))->parent != s.handle) return XR_ERROR_VALIDATION_FAILURE;
    if (layer->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
        auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
        // Stereo is the view configuration in use, so a projection layer needs exactly two views,
        // left then right.
        if (p->viewCount != 2 || p->views == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        Swapchain* chains[2] = {nullptr, nullptr};
        for (uint32_t i = 0; i < 2; ++i) {
            if (p->views[i].type != XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW) return XR_ERROR_VALIDATION_FAILURE;
            if (!PoseIsValid(p->views[i].pose)) return XR_ERROR_POSE_INVALID;
            if (XrResult r = CheckSubImage(s, p->views[i].subImage, &chains[i]); r != XR_SUCCESS) return r;
        }
        // Reached only after both views passed, so chains[0] is set and lastReleased is not
        // negative, which makes the cast to unsigned valid.
        if (keepFrame && s.graphics && chains[0]->images)
            s.graphics->OfferLeftEye(*chains[0]->images, static_cast<uint32_t>(chains[0]->lastReleased),
                                     p->views[0].subImage.imageRect, p->views[0].subImage.imageArrayIndex);
        return XR_SUCCESS;
    }
    // Quads are validated like projections, but their image is not offered to the graphics
    // session.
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
    // Requires a frame opened by xrBeginFrame. The returns below leave `begun` set, so after a
    // refused frame the application may call xrEndFrame again without a new begin.
    if (!s->begun) return XR_ERROR_CALL_ORDER_INVALID;
    if (frameEndInfo->displayTime <= 0) return XR_ERROR_TIME_INVALID;
    if (frameEndInfo->environmentBlendMode != XR_ENVIRONMENT_BLEND_MODE_OPAQUE)
        return XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED;
    if (frameEndInfo->layerCount > XR_MIN_COMPOSITION_LAYERS_SUPPORTED) return XR_ERROR_LAYER_LIMIT_EXCEEDED;
    if (frameEndInfo->layerCount > 0 && frameEndInfo->layers == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // A headless session has no graphics to show layers with; it can still end frames with a layer
    // count of 0.
    if (s->headless && frameEndInfo->layerCount > 0) return XR_ERROR_LAYER_INVALID;
    // Checked whole before anything is kept: a refused frame keeps nothing.
    for (uint32_t i = 0; i < frameEndInfo->layerCount; ++i)
        if (XrResult r = CheckLayer(*s, frameEndInfo->layers[i], false); r != XR_SUCCESS) return r;
    bool kept = false;
    // Keeps the first projection layer and stops. For quad, projection, projection the second
    // layer is kept and the third ignored. The result of CheckLayer can be dropped because the
    // same layer passed above under the same lock.
    for (uint32_t i = 0; i < frameEndInfo->layerCount && !kept; ++i) {
        if (frameEndInfo->layers[i]->type != XR_TYPE_COMPOSITION_LAYER_PROJECTION) continue;
        CheckLayer(*s, frameEndInfo->layers[i], true);
        kept = true;
    }
    s->begun = false;
    return XR_SUCCESS;
}

// ---- spaces

namespace {

// Shared by the enumeration, the creation check and the bounds query. A type added here also needs
// a case in SpaceInLocal, or its spaces will never be located.
const std::vector<XrReferenceSpaceType> kReferenceSpaces = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                                            XR_REFERENCE_SPACE_TYPE_STAGE};

// The space's pose in LOCAL now, or false when the runtime has none.
bool SpaceInLocal(const Session& session, const Space& space, XrPosef& out);

}  // namespace

// The hand a pose action space follows: its subaction path's, else the
// first hand that has a pose bound to the action. -1 for none. Caller
// holds the lock. (actions.cpp)
int PoseHandOf(const Session& session, const Space& space, bool& aim);

namespace {

// Finds the space's origin in LOCAL and then applies the space's own offset. LOCAL is the common
// frame in which two spaces can be compared. On false `out` is left untouched, so callers must not
// read it. The device poses are those of the last RefreshDevices, which the callers run first.
bool SpaceInLocal(const Session& session, const Space& space, XrPosef& out) {
    XrPosef base = Identity();
    if (!space.isAction) {
        switch (space.referenceType) {
            // LOCAL is the reference itself, so the base stays the identity.
            case XR_REFERENCE_SPACE_TYPE_LOCAL: break;
            case XR_REFERENCE_SPACE_TYPE_STAGE:
                // Fails until LearnStageOffset has succeeded; STAGE spaces can be created before
                // that but not located.
                if (!StageInLocal(base)) return false;
                break;
            case XR_REFERENCE_SPACE_TYPE_VIEW: {
                const DevicePose& head = Device(0);
                if (!head.connected || !head.known) return false;
                base = head.pose;
                break;
            }
            default: return false;
        }
    } else {
        bool aim = false;
        int hand = PoseHandOf(session, space, aim);
        if (hand < 0) return false;
        // Device 0 is the head, so the controllers follow at 1 for left and 2 for right.
        const DevicePose& controller = Device(1 + hand);
        if (!controller.connected || !controller.known) return false;
        // The device's pose is the grip; an aim pose adds a fixed step from grip to aim on its
        // right side, thus in the controller's own frame.
        base = aim ? Compose(controller.pose, AimFromGrip()) : controller.pose;
    }
    // poseInSpace is given relative to the base, so it goes on the right. Swapping the operands
    // would turn the offset about the LOCAL origin.
    out = Compose(base, space.poseInSpace);
    return true;
}

}  // namespace

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateReferenceSpaces(XrSession session, uint32_t capacity, uint32_t* countOutput,
                                                          XrReferenceSpaceType* spaces) {
    Guard guard;
    if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
    return FillArray(capacity, countOutput, spaces, kReferenceSpaces);
}

XRAPI_ATTR XrResult XRAPI_CALL xrCreateReferenceSpace(XrSession session, const XrReferenceSpaceCreateInfo* createInfo,
                                                      XrSpace* space) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (createInfo == nullptr || space == nullptr || createInfo->type != XR_TYPE_REFERENCE_SPACE_CREATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    if (std::find(kReferenceSpaces.begin(), kReferenceSpaces.end(), createInfo->referenceSpaceType) ==
        kReferenceSpaces.end())
        return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
    // Checked once at creation, so locating the space later can use the stored pose without
    // testing it again.
    if (!PoseIsValid(createInfo->poseInReferenceSpace)) return XR_ERROR_POSE_INVALID;
    auto made = std::make_unique<Space>();
    made->parent = s->handle;
    made->referenceType = createInfo->referenceSpaceType;
    made->poseInSpace = createInfo->poseInReferenceSpace;
    *space = AsHandle<XrSpace>(Register(std::move(made)));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetReferenceSpaceBoundsRect(XrSession session, XrReferenceSpaceType type,
                                                             XrExtent2Df* bounds) {
    Guard guard;
    if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (bounds == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (std::find(kReferenceSpaces.begin(), kReferenceSpaces.end(), type) == kReferenceSpaces.end())
        return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
    // The device reports no play area.
    bounds->width = bounds->height = 0;
    // A success code, not an error: the caller gets a valid answer with a zero-sized area.
    return XR_SPACE_BOUNDS_UNAVAILABLE;
}

XRAPI_ATTR XrResult XRAPI_CALL xrDestroySpace(XrSpace space) {
    Guard guard;
    if (FindAs<Space>(Raw(space)) == nullptr) return XR_ERROR_HANDLE_INVALID;
    Unregister(Raw(space));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation* location) {
    Guard guard;
    Space* sp = FindAs<Space>(Raw(space));
    Space* base = FindAs<Space>(Raw(baseSpace));
    if (sp == nullptr || base == nullptr) return XR_ERROR_HANDLE_INVALID;
    // Both spaces must come from one session, as their poses are resolved with that session's
    // bindings.
    if (sp->parent != base->parent) return XR_ERROR_VALIDATION_FAILURE;
    if (location == nullptr || location->type != XR_TYPE_SPACE_LOCATION) return XR_ERROR_VALIDATION_FAILURE;
    if (time <= 0) return XR_ERROR_TIME_INVALID;
    // Not tested for null: DestroySessionObjects removes a session's spaces along with it, so a
    // space found in the table is expected to have a live parent.
    Session* s = FindAs<Session>(sp->parent);
    // No prediction: any time gets the latest pose the device sent.
    RefreshDevices();
    XrPosef a, b;
    // The second call is skipped when the first fails, so `a` and `b` hold usable poses only if
    // `known` is true.
    bool known = SpaceInLocal(*s, *sp, a) && SpaceInLocal(*s, *base, b);
    // Velocity is not provided. Its flags are cleared before the early return below, so the
    // application never reads stale ones, whether or not the pose is known.
    for (auto* next = static_cast<XrBaseOutStructure*>(location->next); next != nullptr; next = next->next)
        if (next->type == XR_TYPE_SPACE_VELOCITY) reinterpret_cast<XrSpaceVelocity*>(next)->velocityFlags = 0;
    // An unknown pose is still a successful call. The cleared flags tell the application not to
    // use the identity pose it gets.
    if (!known) {
        location->locationFlags = 0;
        location->pose = Identity();
        return XR_SUCCESS;
    }
    // Goes from the base space to LOCAL's frame and on to the space. Without rotation, a base at x
    // = 1 and a space at x = 3 give x = 2.
    location->pose = Compose(Inverse(b), a);
    location->locationFlags = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                              XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
    return XR_SUCCESS;
}

// ---- views

XRAPI_ATTR XrResult XRAPI_CALL xrLocateViews(XrSession session, const XrViewLocateInfo* viewLocateInfo,
                                             XrViewState* viewState, uint32_t capacity, uint32_t* countOutput,
                                             XrView* views) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (viewLocateInfo == nullptr || viewLocateInfo->type != XR_TYPE_VIEW_LOCATE_INFO || viewState == nullptr ||
        viewState->type != XR_TYPE_VIEW_STATE || countOutput == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    if (viewLocateInfo->viewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
        return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    Space* base = FindAs<Space>(Raw(viewLocateInfo->space));
    if (base == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (base->parent != s->handle) return XR_ERROR_VALIDATION_FAILURE;
    if (viewLocateInfo->displayTime <= 0) return XR_ERROR_TIME_INVALID;
    *countOutput = 2;
    // The first call of the two-call idiom: the count is already set, and neither `views` nor the
    // tracking data is needed.
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
    if (views == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    for (uint32_t i = 0; i < 2; ++i)
        if (views[i].type != XR_TYPE_VIEW) return XR_ERROR_VALIDATION_FAILURE;
    RefreshDevices();
    // A temporary VIEW space with no offset, used to let SpaceInLocal find the head. It is never
    // registered, so it has no handle and ends with this call.
    Space head;
    head.parent = s->handle;
    head.referenceType = XR_REFERENCE_SPACE_TYPE_VIEW;
    XrPosef headPose, basePose;
    bool known = SpaceInLocal(*s, head, headPose) && SpaceInLocal(*s, *base, basePose);
    // With no known head or base the call still succeeds and fills in both views around the
    // identity, but flags of 0 mark them as not valid.
    viewState->viewStateFlags = 0;
    if (known)
        viewState->viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT |
                                    XR_VIEW_STATE_ORIENTATION_TRACKED_BIT | XR_VIEW_STATE_POSITION_TRACKED_BIT;
    XrPosef headInBase = known ? Compose(Inverse(basePose), headPose) : Identity();
    for (uint32_t i = 0; i < 2; ++i) {
        // View 0 is the left eye, at x = -0.0315 in the head's frame, and view 1 the right at
        // +0.0315. Composing after headInBase makes the eyes turn with the head.
        XrPosef eye{{0, 0, 0, 1}, {i == 0 ? -kHalfEyeSeparation : kHalfEyeSeparation, 0, 0}};
        views[i].pose = Compose(headInBase, eye);
        // The order is left, right, up, down; left and down are negative angles.
        views[i].fov = {-kHalfFov, kHalfFov, kHalfFov, -kHalfFov};
    }
    return XR_SUCCESS;
}

// ---- swapchains

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateSwapchainFormats(XrSession session, uint32_t capacity, uint32_t* countOutput,
                                                           int64_t* formats) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    // A headless session reports a count of 0 rather than an error.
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
    // Agrees with the empty list from xrEnumerateSwapchainFormats: without graphics no format can
    // be valid.
    if (!s->graphics) return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
    std::vector<int64_t> formats = s->graphics->Formats();
    if (std::find(formats.begin(), formats.end(), createInfo->format) == formats.end())
        return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
    // Sizes from 1 to 4096 are accepted. Cube maps (six faces) and multisampled images are
    // refused.
    if (createInfo->width == 0 || createInfo->height == 0 || createInfo->width > 4096 || createInfo->height > 4096 ||
        createInfo->arraySize == 0 || createInfo->mipCount == 0 || createInfo->faceCount != 1 ||
        createInfo->sampleCount != 1)
        return XR_ERROR_VALIDATION_FAILURE;
    if (createInfo->createFlags != 0) return XR_ERROR_FEATURE_UNSUPPORTED;
    auto made = std::make_unique<Swapchain>();
    made->parent = s->handle;
    made->info = *createInfo;
    // The chain belongs to the caller and need not outlive this call, so the stored copy must not
    // point to it.
    made->info.next = nullptr;
    made->imageCount = 3;
    // On failure `made` is freed on return and no handle was issued.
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
    // The graphics session is needed to interpret the images, so both must exist.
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
    // With 3 images, a fourth acquire without a release is refused. This also keeps nextAcquire
    // from reaching an image that is still held.
    if (sc->acquired.size() >= sc->imageCount) return XR_ERROR_CALL_ORDER_INVALID;
    // Hands out 0, 1, 2, 0 and so on. Images are released in the order they were acquired, so
    // while fewer than three are held the next index in the circle is free.
    uint32_t i = sc->nextAcquire;
    sc->nextAcquire = (i + 1) % sc->imageCount;
    // The image becomes the oldest at once and needs a wait of its own. If others are held, the
    // flag still belongs to the one at the front.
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
    // A wait applies to the oldest acquired image, and a second one is refused until that image is
    // released.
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
    // The oldest image is the one released. CheckSubImage and CheckLayer use this index to find
    // the content of a submitted layer.
    sc->lastReleased = sc->acquired.front();
    sc->acquired.pop_front();
    // The next image in the queue has not been waited for. After acquiring 0 and 1, waiting and
    // releasing, lastReleased is 0, and releasing 1 fails until another xrWaitSwapchainImage.
    sc->waitedOldest = false;
    return XR_SUCCESS;
}

}  // namespace krnxr
