// The core OpenXR 1.0 functions this runtime implements, one per entry of
// the table in entry.cpp. Declared in the runtime's namespace: the build
// sets XR_NO_PROTOTYPES, and only xrNegotiateLoaderRuntimeInterface leaves
// the runtime by name.
#pragma once

#include <openxr/openxr.h>

#include "openxr_later.h"

namespace krnxr {

// The result comes back as a bare PFN_xrVoidFunction, which the caller casts to the real type. The
// compiler therefore can't catch a declaration here that drifts from its PFN_ type in openxr.h: it
// would still build and then misread its arguments when called. Keep parameters, XRAPI_ATTR and
// XRAPI_CALL exactly as the standard has them.
XRAPI_ATTR XrResult XRAPI_CALL xrGetInstanceProcAddr(XrInstance instance, const char* name,
                                                     PFN_xrVoidFunction* function);
// The xrEnumerate functions that take a capacity share OpenXR's two-call pattern. Capacity 0 asks
// only for the count, and a second call with enough room fills the array. With three elements,
// capacity 0 reports 3, capacity 3 fills the array, and capacity 2 is XR_ERROR_SIZE_INSUFFICIENT.
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateApiLayerProperties(uint32_t propertyCapacityInput,
                                                             uint32_t* propertyCountOutput,
                                                             XrApiLayerProperties* properties);
// Runs before any instance exists, hence no handle parameter. A null layerName asks for the
// runtime's own extensions rather than those of a layer.
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateInstanceExtensionProperties(const char* layerName,
                                                                      uint32_t propertyCapacityInput,
                                                                      uint32_t* propertyCountOutput,
                                                                      XrExtensionProperties* properties);
// The extension names enabled in createInfo matter beyond this call, because ExtensionFunction
// below answers lookups according to what the instance enabled.
XRAPI_ATTR XrResult XRAPI_CALL xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
// Handles form a tree in OpenXR: destroying an instance also ends the sessions, action sets and
// other objects created under it, so no child handle may be used afterwards.
XRAPI_ATTR XrResult XRAPI_CALL xrDestroyInstance(XrInstance instance);
XRAPI_ATTR XrResult XRAPI_CALL xrGetInstanceProperties(XrInstance instance, XrInstanceProperties* instanceProperties);
// An empty queue is XR_EVENT_UNAVAILABLE, which is a positive success code, so XR_SUCCEEDED alone
// can't tell whether eventData was filled. The buffer is generic storage that the caller
// reinterprets according to its type field.
XRAPI_ATTR XrResult XRAPI_CALL xrPollEvent(XrInstance instance, XrEventDataBuffer* eventData);
// The array parameter decays to a plain pointer, so its bound is not enforced and sizeof(buffer)
// gives the size of a pointer. Writes must be limited by the constant itself, terminator included.
XRAPI_ATTR XrResult XRAPI_CALL xrResultToString(XrInstance instance, XrResult value,
                                                char buffer[XR_MAX_RESULT_STRING_SIZE]);
XRAPI_ATTR XrResult XRAPI_CALL xrStructureTypeToString(XrInstance instance, XrStructureType value,
                                                       char buffer[XR_MAX_STRUCTURE_NAME_SIZE]);
// An XrSystemId is a plain value and not a handle, so it has no destroy function. The system
// queries take it with the instance, so they can be made before a session exists.
XRAPI_ATTR XrResult XRAPI_CALL xrGetSystem(XrInstance instance, const XrSystemGetInfo* getInfo, XrSystemId* systemId);
XRAPI_ATTR XrResult XRAPI_CALL xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                     XrSystemProperties* properties);
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateEnvironmentBlendModes(XrInstance instance, XrSystemId systemId,
                                                                XrViewConfigurationType viewConfigurationType,
                                                                uint32_t environmentBlendModeCapacityInput,
                                                                uint32_t* environmentBlendModeCountOutput,
                                                                XrEnvironmentBlendMode* environmentBlendModes);
// The graphics binding arrives through createInfo's next chain, not as a parameter. A created
// session is not yet running; that takes xrBeginSession.
XRAPI_ATTR XrResult XRAPI_CALL xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                               XrSession* session);
XRAPI_ATTR XrResult XRAPI_CALL xrDestroySession(XrSession session);
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateReferenceSpaces(XrSession session, uint32_t spaceCapacityInput,
                                                          uint32_t* spaceCountOutput, XrReferenceSpaceType* spaces);
// The pose in createInfo offsets the new space from the reference space's own origin, so two
// spaces of the same type can still have different origins.
XRAPI_ATTR XrResult XRAPI_CALL xrCreateReferenceSpace(XrSession session, const XrReferenceSpaceCreateInfo* createInfo,
                                                      XrSpace* space);
// Missing bounds are reported as XR_SPACE_BOUNDS_UNAVAILABLE, a success code, so callers must
// compare the exact result before using the extents.
XRAPI_ATTR XrResult XRAPI_CALL xrGetReferenceSpaceBoundsRect(XrSession session, XrReferenceSpaceType referenceSpaceType,
                                                             XrExtent2Df* bounds);
// This is how the pose of a pose action is reached: the action becomes a space, which is then
// located like any other.
XRAPI_ATTR XrResult XRAPI_CALL xrCreateActionSpace(XrSession session, const XrActionSpaceCreateInfo* createInfo,
                                                   XrSpace* space);
// The answer is the pose of space expressed in baseSpace at the given time. With no rotation, a
// space at (0, 1, -2) and a base at (0, 1, 0) give (0, 0, -2). Success does not mean the pose is
// usable: the flags in location say which parts are valid and tracked.
XRAPI_ATTR XrResult XRAPI_CALL xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation* location);
XRAPI_ATTR XrResult XRAPI_CALL xrDestroySpace(XrSpace space);
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateViewConfigurations(XrInstance instance, XrSystemId systemId,
                                                             uint32_t viewConfigurationTypeCapacityInput,
                                                             uint32_t* viewConfigurationTypeCountOutput,
                                                             XrViewConfigurationType* viewConfigurationTypes);
XRAPI_ATTR XrResult XRAPI_CALL xrGetViewConfigurationProperties(XrInstance instance, XrSystemId systemId,
                                                                XrViewConfigurationType viewConfigurationType,
                                                                XrViewConfigurationProperties* configurationProperties);
// One element describes each view of the configuration, so primary stereo has two.
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateViewConfigurationViews(XrInstance instance, XrSystemId systemId,
                                                                 XrViewConfigurationType viewConfigurationType,
                                                                 uint32_t viewCapacityInput, uint32_t* viewCountOutput,
                                                                 XrViewConfigurationView* views);
// Formats are int64_t because their meaning depends on the session's graphics API; under Vulkan,
// for example, each one is a VkFormat value.
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateSwapchainFormats(XrSession session, uint32_t formatCapacityInput,
                                                           uint32_t* formatCountOutput, int64_t* formats);
XRAPI_ATTR XrResult XRAPI_CALL xrCreateSwapchain(XrSession session, const XrSwapchainCreateInfo* createInfo,
                                                 XrSwapchain* swapchain);
XRAPI_ATTR XrResult XRAPI_CALL xrDestroySwapchain(XrSwapchain swapchain);
// The array elements are the graphics API's own image structs, passed as their common header.
// Indexing through the header type would use the wrong stride: on a 64-bit build the header is 16
// bytes but a Vulkan image struct is 24, so element 1 starts at byte 24.
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateSwapchainImages(XrSwapchain swapchain, uint32_t imageCapacityInput,
                                                          uint32_t* imageCountOutput,
                                                          XrSwapchainImageBaseHeader* images);
// Each image goes through acquire, wait, release in that order. The index refers to the array from
// xrEnumerateSwapchainImages, and acquireInfo may be null.
XRAPI_ATTR XrResult XRAPI_CALL xrAcquireSwapchainImage(XrSwapchain swapchain,
                                                       const XrSwapchainImageAcquireInfo* acquireInfo, uint32_t* index);
// XR_TIMEOUT_EXPIRED is a success code, yet the image is still not ready for writing and must be
// waited on again before release.
XRAPI_ATTR XrResult XRAPI_CALL xrWaitSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageWaitInfo* waitInfo);
XRAPI_ATTR XrResult XRAPI_CALL xrReleaseSwapchainImage(XrSwapchain swapchain,
                                                       const XrSwapchainImageReleaseInfo* releaseInfo);
// Valid only once the session has reached the ready state, which the application learns through
// xrPollEvent.
XRAPI_ATTR XrResult XRAPI_CALL xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo);
XRAPI_ATTR XrResult XRAPI_CALL xrEndSession(XrSession session);
// Only asks for an exit. The session still walks through its states, reported by xrPollEvent, and
// the application calls xrEndSession when it reaches stopping.
XRAPI_ATTR XrResult XRAPI_CALL xrRequestExitSession(XrSession session);
// Starts the frame cycle of wait, begin, end and paces the application by blocking. The predicted
// display time in frameState is what the application feeds to xrLocateViews and xrEndFrame, so
// rendering and submission agree on one moment.
XRAPI_ATTR XrResult XRAPI_CALL xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                           XrFrameState* frameState);
// Beginning again without an xrEndFrame drops the earlier frame and returns XR_FRAME_DISCARDED,
// which is a success code.
XRAPI_ATTR XrResult XRAPI_CALL xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo);
XRAPI_ATTR XrResult XRAPI_CALL xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo);
// Tracking validity is reported once in viewState for the views as a group, separately from the
// array and its count.
XRAPI_ATTR XrResult XRAPI_CALL xrLocateViews(XrSession session, const XrViewLocateInfo* viewLocateInfo,
                                             XrViewState* viewState, uint32_t viewCapacityInput,
                                             uint32_t* viewCountOutput, XrView* views);
// An XrPath is a number standing for a string within one instance; the same string gives the same
// path there, but the number means nothing to another instance.
XRAPI_ATTR XrResult XRAPI_CALL xrStringToPath(XrInstance instance, const char* pathString, XrPath* path);
// The count includes the terminating null: "/user/hand/left" has 15 characters, so it needs a
// capacity of 16.
XRAPI_ATTR XrResult XRAPI_CALL xrPathToString(XrInstance instance, XrPath path, uint32_t bufferCapacityInput,
                                              uint32_t* bufferCountOutput, char* buffer);
XRAPI_ATTR XrResult XRAPI_CALL xrCreateActionSet(XrInstance instance, const XrActionSetCreateInfo* createInfo,
                                                 XrActionSet* actionSet);
XRAPI_ATTR XrResult XRAPI_CALL xrDestroyActionSet(XrActionSet actionSet);
XRAPI_ATTR XrResult XRAPI_CALL xrCreateAction(XrActionSet actionSet, const XrActionCreateInfo* createInfo,
                                              XrAction* action);
XRAPI_ATTR XrResult XRAPI_CALL xrDestroyAction(XrAction action);
// Suggestions must come before xrAttachSessionActionSets, and a later call for the same
// interaction profile replaces the earlier one.
XRAPI_ATTR XrResult XRAPI_CALL
xrSuggestInteractionProfileBindings(XrInstance instance, const XrInteractionProfileSuggestedBinding* suggestedBindings);
// Allowed once per session. Attaching freezes the action sets, so actions and suggested bindings
// have to be complete by then.
XRAPI_ATTR XrResult XRAPI_CALL xrAttachSessionActionSets(XrSession session,
                                                         const XrSessionActionSetsAttachInfo* attachInfo);
XRAPI_ATTR XrResult XRAPI_CALL xrGetCurrentInteractionProfile(XrSession session, XrPath topLevelUserPath,
                                                              XrInteractionProfileState* interactionProfile);
// The xrGetActionState functions read the snapshot taken by the last xrSyncActions, so repeated
// reads between two syncs agree.
XRAPI_ATTR XrResult XRAPI_CALL xrGetActionStateBoolean(XrSession session, const XrActionStateGetInfo* getInfo,
                                                       XrActionStateBoolean* state);
XRAPI_ATTR XrResult XRAPI_CALL xrGetActionStateFloat(XrSession session, const XrActionStateGetInfo* getInfo,
                                                     XrActionStateFloat* state);
XRAPI_ATTR XrResult XRAPI_CALL xrGetActionStateVector2f(XrSession session, const XrActionStateGetInfo* getInfo,
                                                        XrActionStateVector2f* state);
// Reports only whether the pose action is active; the pose itself comes from xrCreateActionSpace
// and xrLocateSpace.
XRAPI_ATTR XrResult XRAPI_CALL xrGetActionStatePose(XrSession session, const XrActionStateGetInfo* getInfo,
                                                    XrActionStatePose* state);
// Without input focus this returns XR_SESSION_NOT_FOCUSED, a success code, and the actions read as
// inactive.
XRAPI_ATTR XrResult XRAPI_CALL xrSyncActions(XrSession session, const XrActionsSyncInfo* syncInfo);
XRAPI_ATTR XrResult XRAPI_CALL
xrEnumerateBoundSourcesForAction(XrSession session, const XrBoundSourcesForActionEnumerateInfo* enumerateInfo,
                                 uint32_t sourceCapacityInput, uint32_t* sourceCountOutput, XrPath* sources);
XRAPI_ATTR XrResult XRAPI_CALL xrGetInputSourceLocalizedName(XrSession session,
                                                             const XrInputSourceLocalizedNameGetInfo* getInfo,
                                                             uint32_t bufferCapacityInput, uint32_t* bufferCountOutput,
                                                             char* buffer);
// The header's type field tells which haptic struct really follows, so it must be checked before
// casting.
XRAPI_ATTR XrResult XRAPI_CALL xrApplyHapticFeedback(XrSession session, const XrHapticActionInfo* hapticActionInfo,
                                                     const XrHapticBaseHeader* hapticFeedback);
XRAPI_ATTR XrResult XRAPI_CALL xrStopHapticFeedback(XrSession session, const XrHapticActionInfo* hapticActionInfo);

// ---- OpenXR 1.1's core additions and the extensions (openxr_later.h)

XRAPI_ATTR XrResult XRAPI_CALL xrLocateSpaces(XrSession session, const XrSpacesLocateInfo* locateInfo,
                                              XrSpaceLocations* spaceLocations);
// The two-call pattern applies here too, but the capacities and counts sit inside visibilityMask,
// one pair for vertices and one for indices.
XRAPI_ATTR XrResult XRAPI_CALL xrGetVisibilityMaskKHR(XrSession session, XrViewConfigurationType viewConfigurationType,
                                                      uint32_t viewIndex, XrVisibilityMaskTypeKHR visibilityMaskType,
                                                      XrVisibilityMaskKHR* visibilityMask);
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateDisplayRefreshRatesFB(XrSession session, uint32_t capacity,
                                                                uint32_t* countOutput, float* rates);
XRAPI_ATTR XrResult XRAPI_CALL xrGetDisplayRefreshRateFB(XrSession session, float* rate);
XRAPI_ATTR XrResult XRAPI_CALL xrRequestDisplayRefreshRateFB(XrSession session, float rate);
XRAPI_ATTR XrResult XRAPI_CALL xrSetDebugUtilsObjectNameEXT(XrInstance instance,
                                                            const XrDebugUtilsObjectNameInfoEXT* nameInfo);
XRAPI_ATTR XrResult XRAPI_CALL xrCreateDebugUtilsMessengerEXT(XrInstance instance,
                                                              const XrDebugUtilsMessengerCreateInfoEXT* createInfo,
                                                              XrDebugUtilsMessengerEXT* messenger);
XRAPI_ATTR XrResult XRAPI_CALL xrDestroyDebugUtilsMessengerEXT(XrDebugUtilsMessengerEXT messenger);
XRAPI_ATTR XrResult XRAPI_CALL xrSubmitDebugUtilsMessageEXT(XrInstance instance,
                                                            XrDebugUtilsMessageSeverityFlagsEXT messageSeverity,
                                                            XrDebugUtilsMessageTypeFlagsEXT messageTypes,
                                                            const XrDebugUtilsMessengerCallbackDataEXT* callbackData);
// Regions nest, and each begin is matched by an xrSessionEndDebugUtilsLabelRegionEXT, which closes
// the innermost one.
XRAPI_ATTR XrResult XRAPI_CALL xrSessionBeginDebugUtilsLabelRegionEXT(XrSession session,
                                                                      const XrDebugUtilsLabelEXT* labelInfo);
XRAPI_ATTR XrResult XRAPI_CALL xrSessionEndDebugUtilsLabelRegionEXT(XrSession session);
XRAPI_ATTR XrResult XRAPI_CALL xrSessionInsertDebugUtilsLabelEXT(XrSession session,
                                                                 const XrDebugUtilsLabelEXT* labelInfo);

// OpenXR 1.1's core functions by name (null for others), and the functions
// of the extensions the instance enabled (entry.cpp).
PFN_xrVoidFunction CoreFunction11(const char* name);
// A forward declaration is enough because Instance is used below only by reference, which keeps
// its definition out of this header.
struct Instance;
// Takes the resolved object rather than an XrInstance, so a lookup with a null handle must be
// dealt with before reaching here. Functions served by this lookup or by CoreFunction11 are left
// out of KRNXR_CORE_FUNCTIONS below. That macro passes each bare name to its argument, which can
// turn one token into both the string and the function. Macros ignore namespaces, so the expansion
// must happen where the krnxr names are visible.
PFN_xrVoidFunction ExtensionFunction(const Instance& instance, const char* name);

}  // namespace krnxr

// name, function: every core function, for the table.
#define KRNXR_CORE_FUNCTIONS(_)               \
    _(xrGetInstanceProcAddr)                  \
    _(xrEnumerateApiLayerProperties)          \
    _(xrEnumerateInstanceExtensionProperties) \
    _(xrCreateInstance)                       \
    _(xrDestroyInstance)                      \
    _(xrGetInstanceProperties)                \
    _(xrPollEvent)                            \
    _(xrResultToString)                       \
    _(xrStructureTypeToString)                \
    _(xrGetSystem)                            \
    _(xrGetSystemProperties)                  \
    _(xrEnumerateEnvironmentBlendModes)       \
    _(xrCreateSession)                        \
    _(xrDestroySession)                       \
    _(xrEnumerateReferenceSpaces)             \
    _(xrCreateReferenceSpace)                 \
    _(xrGetReferenceSpaceBoundsRect)          \
    _(xrCreateActionSpace)                    \
    _(xrLocateSpace)                          \
    _(xrDestroySpace)                         \
    _(xrEnumerateViewConfigurations)          \
    _(xrGetViewConfigurationProperties)       \
    _(xrEnumerateViewConfigurationViews)      \
    _(xrEnumerateSwapchainFormats)            \
    _(xrCreateSwapchain)                      \
    _(xrDestroySwapchain)                     \
    _(xrEnumerateSwapchainImages)             \
    _(xrAcquireSwapchainImage)                \
    _(xrWaitSwapchainImage)                   \
    _(xrReleaseSwapchainImage)                \
    _(xrBeginSession)                         \
    _(xrEndSession)                           \
    _(xrRequestExitSession)                   \
    _(xrWaitFrame)                            \
    _(xrBeginFrame)                           \
    _(xrEndFrame)                             \
    _(xrLocateViews)                          \
    _(xrStringToPath)                         \
    _(xrPathToString)                         \
    _(xrCreateActionSet)                      \
    _(xrDestroyActionSet)                     \
    _(xrCreateAction)                         \
    _(xrDestroyAction)                        \
    _(xrSuggestInteractionProfileBindings)    \
    _(xrAttachSessionActionSets)              \
    _(xrGetCurrentInteractionProfile)         \
    _(xrGetActionStateBoolean)                \
    _(xrGetActionStateFloat)                  \
    _(xrGetActionStateVector2f)               \
    _(xrGetActionStatePose)                   \
    _(xrSyncActions)                          \
    _(xrEnumerateBoundSourcesForAction)       \
    _(xrGetInputSourceLocalizedName)          \
    _(xrApplyHapticFeedback)                  \
    _(xrStopHapticFeedback)
