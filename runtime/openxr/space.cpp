// Reference and action spaces, and the views.
#include "api.h"
#include "device.h"
#include "runtime.h"
#include "xr_pose.h"

#include <algorithm>

namespace krnxr {
namespace {

// Half the distance between the eyes, and each eye's field of view (45
// degrees to every side).
constexpr float kHalfEyeSeparation = 0.0315f;
constexpr float kHalfFov = 0.7853982f;

}  // namespace

// ---- spaces

namespace {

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

bool SpaceInLocal(const Session& session, const Space& space, XrPosef& out) {
    XrPosef base = Identity();
    if (!space.isAction) {
        switch (space.referenceType) {
            case XR_REFERENCE_SPACE_TYPE_LOCAL: break;
            case XR_REFERENCE_SPACE_TYPE_STAGE:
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
        const DevicePose& controller = Device(1 + hand);
        if (!controller.connected || !controller.known) return false;
        base = aim ? Compose(controller.pose, AimFromGrip()) : controller.pose;
    }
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
    if (sp->parent != base->parent) return XR_ERROR_VALIDATION_FAILURE;
    if (location == nullptr || location->type != XR_TYPE_SPACE_LOCATION) return XR_ERROR_VALIDATION_FAILURE;
    if (time <= 0) return XR_ERROR_TIME_INVALID;
    Session* s = FindAs<Session>(sp->parent);
    // No prediction: any time gets the latest pose the device sent.
    RefreshDevices();
    XrPosef a, b;
    bool known = SpaceInLocal(*s, *sp, a) && SpaceInLocal(*s, *base, b);
    for (auto* next = static_cast<XrBaseOutStructure*>(location->next); next != nullptr; next = next->next)
        if (next->type == XR_TYPE_SPACE_VELOCITY) reinterpret_cast<XrSpaceVelocity*>(next)->velocityFlags = 0;
    if (!known) {
        location->locationFlags = 0;
        location->pose = Identity();
        return XR_SUCCESS;
    }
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
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
    if (views == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    for (uint32_t i = 0; i < 2; ++i)
        if (views[i].type != XR_TYPE_VIEW) return XR_ERROR_VALIDATION_FAILURE;
    RefreshDevices();
    Space head;
    head.parent = s->handle;
    head.referenceType = XR_REFERENCE_SPACE_TYPE_VIEW;
    XrPosef headPose, basePose;
    bool known = SpaceInLocal(*s, head, headPose) && SpaceInLocal(*s, *base, basePose);
    viewState->viewStateFlags = 0;
    if (known)
        viewState->viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT |
                                    XR_VIEW_STATE_ORIENTATION_TRACKED_BIT | XR_VIEW_STATE_POSITION_TRACKED_BIT;
    XrPosef headInBase = known ? Compose(Inverse(basePose), headPose) : Identity();
    for (uint32_t i = 0; i < 2; ++i) {
        XrPosef eye{{0, 0, 0, 1}, {i == 0 ? -kHalfEyeSeparation : kHalfEyeSeparation, 0, 0}};
        views[i].pose = Compose(headInBase, eye);
        views[i].fov = {-kHalfFov, kHalfFov, kHalfFov, -kHalfFov};
    }
    return XR_SUCCESS;
}

}  // namespace krnxr
