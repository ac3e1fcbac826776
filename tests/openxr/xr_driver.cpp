/*
 * Drives an OpenXR runtime through function pointers held in one object, which also keeps the
 * instance, system, session and last known session state. The calls build on each other: the
 * constructor finds what is needed to create an instance, CreateInstance finds the rest,
 * WaitForSystem fills in the system, and a session is then made here or by the test itself.
 * RunUntil alternates PollEvents, which follows the state and begins the session, with Frame,
 * which keeps it moving. Results are mostly handed back unchanged, so the caller decides what
 * counts as a failure.
 */
#include "xr_driver.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace krntest {

// OpenXR gives out only a few functions without an instance, these two among them.
XrApp::XrApp(PFN_xrGetInstanceProcAddr gipa) : getInstanceProcAddr(gipa) {
    gipa(XR_NULL_HANDLE, "xrCreateInstance", reinterpret_cast<PFN_xrVoidFunction*>(&xrCreateInstance));
    gipa(XR_NULL_HANDLE, "xrEnumerateInstanceExtensionProperties",
         reinterpret_cast<PFN_xrVoidFunction*>(&xrEnumerateInstanceExtensionProperties));
}

XrResult XrApp::CreateInstance(const std::vector<const char*>& extensions, XrVersion apiVersion) {
    XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
    std::strcpy(info.applicationInfo.applicationName, "korrin openxr test");
    info.applicationInfo.apiVersion = apiVersion;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.enabledExtensionNames = extensions.data();
    XrResult r = xrCreateInstance(&info, &instance);
    // On failure the lookups below are skipped, so the other function pointers can't be called
    // yet.
    if (XR_FAILED(r)) return r;
// Expands to one lookup per listed name, each stored in the member of that name.
#define KRNXR_TEST_LOOKUP(n) getInstanceProcAddr(instance, #n, reinterpret_cast<PFN_xrVoidFunction*>(&n));
    KRNXR_TEST_FUNCTIONS(KRNXR_TEST_LOOKUP)
#undef KRNXR_TEST_LOOKUP
    return r;
}

// Retries only while the headset is reported as temporarily unavailable; any other result returns
// at once. It asks at least once and may overrun by one sleep: with 250 ms it asks at about 0,
// 100, 200 and 300.
XrResult XrApp::WaitForSystem(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    XrSystemGetInfo info{XR_TYPE_SYSTEM_GET_INFO};
    info.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrResult r;
    while ((r = xrGetSystem(instance, &info, &system)) == XR_ERROR_FORM_FACTOR_UNAVAILABLE &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return r;
}

XrResult XrApp::CreateHeadlessSession() {
    XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
    info.systemId = system;
    return xrCreateSession(instance, &info, &session);
}

bool XrApp::PollEvents() {
    for (;;) {
        // Made anew for each event, because the runtime overwrites the type, which must be reset
        // before the next call.
        XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
        XrResult r = xrPollEvent(instance, &event);
        if (r == XR_EVENT_UNAVAILABLE) return true;
        if (r != XR_SUCCESS) return false;
        if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
            auto& changed = reinterpret_cast<XrEventDataSessionStateChanged&>(event);
            // An event of another session counts as a failure, including one left over from a
            // session already destroyed.
            if (changed.session != session) return false;
            state = changed.state;
            // The session is begun here as soon as it is ready, so callers of RunUntil don't call
            // xrBeginSession themselves.
            if (state == XR_SESSION_STATE_READY) {
                XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
                begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
                if (xrBeginSession(session, &begin) != XR_SUCCESS) return false;
                begun = true;
            }
            // With this false, RunUntil goes on polling but submits no more frames.
            if (state == XR_SESSION_STATE_STOPPING || state == XR_SESSION_STATE_IDLE) begun = false;
        } else if (event.type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED) {
            ++profileChanges;
        }
    }
}

// Returns 0 for anything but plain XR_SUCCESS, so success codes such as XR_SESSION_LOSS_PENDING
// and XR_FRAME_DISCARDED also count as failures.
XrTime XrApp::Frame() {
    XrFrameWaitInfo wait{XR_TYPE_FRAME_WAIT_INFO};
    XrFrameState frame{XR_TYPE_FRAME_STATE};
    if (xrWaitFrame(session, &wait, &frame) != XR_SUCCESS) return 0;
    XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
    if (xrBeginFrame(session, &begin) != XR_SUCCESS) return 0;
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = frame.predictedDisplayTime;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    if (xrEndFrame(session, &end) != XR_SUCCESS) return 0;
    return frame.predictedDisplayTime;
}

// The state is compared only after the queue is drained: if VISIBLE and FOCUSED arrive together, a
// wait for VISIBLE misses it. With a timeout of 0 the result is false even if the target is
// already reached.
bool XrApp::RunUntil(XrSessionState target, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!PollEvents()) return false;
        if (state == target) return true;
        // Frames from xrBeginSession on: a session that renders is
        // synchronized by its first frame, and stays READY until then.
        if (begun) {
            if (Frame() == 0) return false;
        } else {
            // Before the session begins there is no xrWaitFrame to pace the loop, so it sleeps
            // instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

// Call it between xrBeginFrame and the frame's end, with the time xrWaitFrame predicted and an
// image already released.
XrResult XrApp::EndFrameShowing(XrTime displayTime, XrSpace space, XrSwapchain swapchain, const XrRect2Di& rect) {
    XrCompositionLayerProjectionView views[2];
    for (uint32_t eye = 0; eye < 2; ++eye) {
        views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
        views[eye].pose.orientation.w = 1;
        // Left, right, up and down in radians, about 28.6 degrees each way.
        views[eye].fov = {-0.5f, 0.5f, 0.5f, -0.5f};
        views[eye].subImage.swapchain = swapchain;
        views[eye].subImage.imageRect = rect;
        // Eye 0 takes layer 1 and eye 1 layer 0, so a picture shows whether the layer index was
        // honoured.
        views[eye].subImage.imageArrayIndex = 1 - eye;
    }
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = space;
    layer.viewCount = 2;
    layer.views = views;
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&layer)};
    XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
    end.displayTime = displayTime;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    end.layerCount = 1;
    end.layers = layers;
    return xrEndFrame(session, &end);
}

// Gives XR_NULL_PATH when the runtime rejects the text.
XrPath XrApp::Path(const char* text) {
    XrPath path = XR_NULL_PATH;
    xrStringToPath(instance, text, &path);
    return path;
}

XrActionSet XrApp::CreateActionSet(const char* name, uint32_t priority) {
    XrActionSetCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
    // The name must fit the 64 characters of actionSetName, its closing zero included.
    std::strcpy(info.actionSetName, name);
    std::strcpy(info.localizedActionSetName, name);
    info.priority = priority;
    XrActionSet set = XR_NULL_HANDLE;
    xrCreateActionSet(instance, &info, &set);
    return set;
}

XrAction XrApp::CreateAction(XrActionSet set, const char* name, XrActionType type,
                             const std::vector<XrPath>& subactionPaths) {
    XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
    std::strcpy(info.actionName, name);
    std::strcpy(info.localizedActionName, name);
    info.actionType = type;
    info.countSubactionPaths = static_cast<uint32_t>(subactionPaths.size());
    info.subactionPaths = subactionPaths.data();
    XrAction action = XR_NULL_HANDLE;
    xrCreateAction(set, &info, &action);
    return action;
}

// Has to come before Attach: OpenXR refuses suggestions once action sets are attached.
XrResult XrApp::Suggest(const char* profile, const std::vector<XrActionSuggestedBinding>& bindings) {
    XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
    suggested.interactionProfile = Path(profile);
    suggested.countSuggestedBindings = static_cast<uint32_t>(bindings.size());
    suggested.suggestedBindings = bindings.data();
    return xrSuggestInteractionProfileBindings(instance, &suggested);
}

// OpenXR allows this once per session, so pass all the sets together.
XrResult XrApp::Attach(const std::vector<XrActionSet>& sets) {
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = static_cast<uint32_t>(sets.size());
    attach.actionSets = sets.data();
    return xrAttachSessionActionSets(session, &attach);
}

XrSpace XrApp::ReferenceSpace(XrReferenceSpaceType type) {
    XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    info.referenceSpaceType = type;
    info.poseInReferenceSpace.orientation.w = 1;
    XrSpace space = XR_NULL_HANDLE;
    return xrCreateReferenceSpace(session, &info, &space) == XR_SUCCESS ? space : XR_NULL_HANDLE;
}

// Without focus the runtime answers XR_SESSION_NOT_FOCUSED, a success code, so compare with
// XR_SUCCESS rather than using XR_FAILED.
XrResult XrApp::Sync(const std::vector<XrActiveActionSet>& sets) {
    XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
    sync.countActiveActionSets = static_cast<uint32_t>(sets.size());
    sync.activeActionSets = sets.data();
    return xrSyncActions(session, &sync);
}

std::string XrApp::ResultName(XrResult r) {
    char buffer[XR_MAX_RESULT_STRING_SIZE] = {};
    // The runtime can name a result only for an instance; without one the number is returned, such
    // as "-35".
    if (instance == XR_NULL_HANDLE || xrResultToString(instance, r, buffer) != XR_SUCCESS)
        return std::to_string(static_cast<int>(r));
    return buffer;
}

void XrApp::DestroySession() {
    if (session != XR_NULL_HANDLE) xrDestroySession(session);
    session = XR_NULL_HANDLE;
    // Left at FOCUSED, this could make RunUntil report the next session as focused before it is.
    // profileChanges isn't reset and counts on across sessions.
    state = XR_SESSION_STATE_UNKNOWN;
    begun = false;
}

// The handles are nulled, so a second call does nothing.
void XrApp::Destroy() {
    DestroySession();
    if (instance != XR_NULL_HANDLE) xrDestroyInstance(instance);
    instance = XR_NULL_HANDLE;
}

const char* StateName(XrSessionState state) {
    switch (state) {
        case XR_SESSION_STATE_IDLE: return "IDLE";
        case XR_SESSION_STATE_READY: return "READY";
        case XR_SESSION_STATE_SYNCHRONIZED: return "SYNCHRONIZED";
        case XR_SESSION_STATE_VISIBLE: return "VISIBLE";
        case XR_SESSION_STATE_FOCUSED: return "FOCUSED";
        case XR_SESSION_STATE_STOPPING: return "STOPPING";
        case XR_SESSION_STATE_EXITING: return "EXITING";
        case XR_SESSION_STATE_LOSS_PENDING: return "LOSS_PENDING";
        default: return "UNKNOWN";
    }
}

}  // namespace krntest
