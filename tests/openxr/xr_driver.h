// An OpenXR application for the tests: the functions it calls, looked up
// through an xrGetInstanceProcAddr (the loader's, or the runtime's own when
// a test negotiates as the loader does), and the steps of a headless session.
#pragma once

#include <openxr/openxr.h>

#include <string>
#include <vector>

namespace krntest {

// A list of names, laid out by hand: the formatter would indent it as code.
// clang-format off
#define KRNXR_TEST_FUNCTIONS(_)                                                                                  \
    _(xrDestroyInstance) _(xrGetInstanceProperties) _(xrPollEvent) _(xrResultToString) _(xrStructureTypeToString) \
    _(xrGetSystem) _(xrGetSystemProperties) _(xrEnumerateEnvironmentBlendModes) _(xrCreateSession)                \
    _(xrDestroySession) _(xrEnumerateReferenceSpaces) _(xrCreateReferenceSpace) _(xrCreateActionSpace)           \
    _(xrLocateSpace) _(xrDestroySpace) _(xrEnumerateViewConfigurations) _(xrEnumerateViewConfigurationViews)     \
    _(xrBeginSession) _(xrEndSession) _(xrRequestExitSession) _(xrWaitFrame) _(xrBeginFrame) _(xrEndFrame)       \
    _(xrLocateViews) _(xrStringToPath) _(xrPathToString) _(xrCreateActionSet) _(xrDestroyActionSet)              \
    _(xrCreateAction) _(xrDestroyAction) _(xrSuggestInteractionProfileBindings) _(xrAttachSessionActionSets)     \
    _(xrGetCurrentInteractionProfile) _(xrGetActionStateBoolean) _(xrGetActionStateFloat)                        \
    _(xrGetActionStateVector2f) _(xrGetActionStatePose) _(xrSyncActions) _(xrEnumerateBoundSourcesForAction)     \
    _(xrGetInputSourceLocalizedName) _(xrApplyHapticFeedback) _(xrStopHapticFeedback)                            \
    _(xrEnumerateSwapchainFormats) _(xrCreateSwapchain) _(xrDestroySwapchain) _(xrEnumerateSwapchainImages)        \
    _(xrAcquireSwapchainImage) _(xrWaitSwapchainImage) _(xrReleaseSwapchainImage)
// clang-format on

struct XrApp {
    PFN_xrGetInstanceProcAddr getInstanceProcAddr = nullptr;
    PFN_xrCreateInstance xrCreateInstance = nullptr;
    PFN_xrEnumerateInstanceExtensionProperties xrEnumerateInstanceExtensionProperties = nullptr;
#define KRNXR_TEST_MEMBER(n) PFN_##n n = nullptr;
    KRNXR_TEST_FUNCTIONS(KRNXR_TEST_MEMBER)
#undef KRNXR_TEST_MEMBER

    XrInstance instance = XR_NULL_HANDLE;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    XrSession session = XR_NULL_HANDLE;
    XrSessionState state = XR_SESSION_STATE_UNKNOWN;
    bool begun = false;  // xrBeginSession succeeded and the session has not stopped
    int profileChanges = 0;

    explicit XrApp(PFN_xrGetInstanceProcAddr gipa);
    // Creates the instance with these extensions, of that OpenXR version,
    // and looks every function up.
    XrResult CreateInstance(const std::vector<const char*>& extensions,
                            XrVersion apiVersion = XR_MAKE_VERSION(1, 0, 0));
    // xrGetSystem until it succeeds or `timeoutMs` passes; the last result.
    XrResult WaitForSystem(int timeoutMs);
    // A headless session (the instance enabled XR_MND_headless).
    XrResult CreateHeadlessSession();
    // Drains the events; follows the session state. False on a failure.
    bool PollEvents();
    // Runs frames (wait, begin, end with no layer) and polls events until
    // the session reaches `target`, or `timeoutMs` passes.
    bool RunUntil(XrSessionState target, int timeoutMs);
    // One frame: wait, begin, end with no layers. The predicted time.
    XrTime Frame();
    // Ends the frame with one projection layer in `space` whose two views
    // show `rect` of `swapchain`'s images: layer 1 to the left eye (the
    // image the runtime keeps), layer 0 to the right.
    XrResult EndFrameShowing(XrTime displayTime, XrSpace space, XrSwapchain swapchain, const XrRect2Di& rect);
    XrPath Path(const char* text);
    // Actions, in the steps every input test takes: XR_NULL_HANDLE when
    // the runtime refuses one (the test's next call then fails).
    XrActionSet CreateActionSet(const char* name, uint32_t priority = 0);
    XrAction CreateAction(XrActionSet set, const char* name, XrActionType type,
                          const std::vector<XrPath>& subactionPaths = {});
    XrResult Suggest(const char* profile, const std::vector<XrActionSuggestedBinding>& bindings);
    XrResult Attach(const std::vector<XrActionSet>& sets);
    XrResult Sync(const std::vector<XrActiveActionSet>& sets);
    // A reference space of the session at its origin; XR_NULL_HANDLE when
    // the runtime refuses it.
    XrSpace ReferenceSpace(XrReferenceSpaceType type);
    std::string ResultName(XrResult r);
    void Destroy();
    // The session alone, so that the instance can make another.
    void DestroySession();
};

const char* StateName(XrSessionState state);

// A function of the instance by name, as its type; null when the runtime
// has none.
template <typename F>
F XrFunction(XrApp& app, const char* name) {
    PFN_xrVoidFunction f = nullptr;
    app.getInstanceProcAddr(app.instance, name, &f);
    return reinterpret_cast<F>(f);
}

}  // namespace krntest
