// Reference and action spaces, and the views.
#include "api.h"
#include "device.h"
#include "openxr_later.h"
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

// The reference spaces of a session: LOCAL_FLOOR for an instance of
// OpenXR 1.1 or one that enabled XR_EXT_local_floor. Caller holds the lock.
std::vector<XrReferenceSpaceType> ReferenceSpaces(const Session& session) {
    std::vector<XrReferenceSpaceType> spaces = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                                XR_REFERENCE_SPACE_TYPE_STAGE};
    const Instance* inst = FindAs<Instance>(session.parent);
    if (inst != nullptr && (AtLeast11(*inst) || Enabled(*inst, XR_EXT_LOCAL_FLOOR_EXTENSION_NAME)))
        spaces.push_back(XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR);
    return spaces;
}

bool Offered(const Session& session, XrReferenceSpaceType type) {
    std::vector<XrReferenceSpaceType> spaces = ReferenceSpaces(session);
    return std::find(spaces.begin(), spaces.end(), type) != spaces.end();
}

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
            case XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR: {
                // LOCAL lowered to the floor: the stage's floor level, the
                // origin and heading LOCAL's.
                XrPosef stage;
                if (!StageInLocal(stage)) return false;
                base.position.y = stage.position.y;
                break;
            }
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
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    return FillArray(capacity, countOutput, spaces, ReferenceSpaces(*s));
}

XRAPI_ATTR XrResult XRAPI_CALL xrCreateReferenceSpace(XrSession session, const XrReferenceSpaceCreateInfo* createInfo,
                                                      XrSpace* space) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (createInfo == nullptr || space == nullptr || createInfo->type != XR_TYPE_REFERENCE_SPACE_CREATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    if (!Offered(*s, createInfo->referenceSpaceType)) return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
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
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (bounds == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (!Offered(*s, type)) return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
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

namespace {

constexpr XrSpaceLocationFlags kTracked =
    XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
    XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;

// `space` in `base`: its pose and flags (0 and identity when either has no
// pose). Caller holds the lock and has refreshed the devices.
void LocateIn(const Session& session, const Space& space, const Space& base, XrPosef& pose,
              XrSpaceLocationFlags& flags) {
    XrPosef a, b;
    if (!SpaceInLocal(session, space, a) || !SpaceInLocal(session, base, b)) {
        pose = Identity();
        flags = 0;
        return;
    }
    pose = Compose(Inverse(b), a);
    flags = kTracked;
}

// What a space moves with: -1 the world (LOCAL, STAGE, LOCAL_FLOOR), 0 the
// headset (VIEW), 1 and 2 the controllers (action spaces); -2 nothing known.
int AnchorOf(const Session& session, const Space& space) {
    if (!space.isAction) return space.referenceType == XR_REFERENCE_SPACE_TYPE_VIEW ? 0 : -1;
    bool aim = false;
    int hand = PoseHandOf(session, space, aim);
    return hand < 0 ? -2 : 1 + hand;
}

// Velocity of `space` in `base`: known (zero) only between spaces that move
// together; the runtime estimates no motion yet.
XrSpaceVelocityFlags VelocityFlags(const Session& session, const Space& space, const Space& base,
                                   XrSpaceLocationFlags located) {
    int anchor = AnchorOf(session, space);
    if (located == 0 || anchor == -2 || anchor != AnchorOf(session, base)) return 0;
    return XR_SPACE_VELOCITY_LINEAR_VALID_BIT | XR_SPACE_VELOCITY_ANGULAR_VALID_BIT;
}

}  // namespace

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
    LocateIn(*s, *sp, *base, location->pose, location->locationFlags);
    for (auto* next = static_cast<XrBaseOutStructure*>(location->next); next != nullptr; next = next->next) {
        if (next->type != XR_TYPE_SPACE_VELOCITY) continue;
        auto* v = reinterpret_cast<XrSpaceVelocity*>(next);
        v->velocityFlags = VelocityFlags(*s, *sp, *base, location->locationFlags);
        v->linearVelocity = v->angularVelocity = XrVector3f{0, 0, 0};
    }
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrLocateSpaces(XrSession session, const XrSpacesLocateInfo* locateInfo,
                                              XrSpaceLocations* spaceLocations) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (locateInfo == nullptr || locateInfo->type != XR_TYPE_SPACES_LOCATE_INFO || spaceLocations == nullptr ||
        spaceLocations->type != XR_TYPE_SPACE_LOCATIONS)
        return XR_ERROR_VALIDATION_FAILURE;
    if (locateInfo->spaceCount == 0 || locateInfo->spaces == nullptr ||
        spaceLocations->locationCount != locateInfo->spaceCount || spaceLocations->locations == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    Space* base = FindAs<Space>(Raw(locateInfo->baseSpace));
    if (base == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (base->parent != s->handle) return XR_ERROR_VALIDATION_FAILURE;
    std::vector<Space*> spaces;
    for (uint32_t i = 0; i < locateInfo->spaceCount; ++i) {
        Space* sp = FindAs<Space>(Raw(locateInfo->spaces[i]));
        if (sp == nullptr) return XR_ERROR_HANDLE_INVALID;
        if (sp->parent != s->handle) return XR_ERROR_VALIDATION_FAILURE;
        spaces.push_back(sp);
    }
    XrSpaceVelocities* velocities = nullptr;
    for (auto* next = static_cast<XrBaseOutStructure*>(spaceLocations->next); next != nullptr; next = next->next) {
        if (next->type != XR_TYPE_SPACE_VELOCITIES) continue;
        velocities = reinterpret_cast<XrSpaceVelocities*>(next);
        if (velocities->velocityCount != locateInfo->spaceCount || velocities->velocities == nullptr)
            return XR_ERROR_VALIDATION_FAILURE;
    }
    if (locateInfo->time <= 0) return XR_ERROR_TIME_INVALID;
    RefreshDevices();
    for (uint32_t i = 0; i < locateInfo->spaceCount; ++i) {
        XrSpaceLocationData& out = spaceLocations->locations[i];
        LocateIn(*s, *spaces[i], *base, out.pose, out.locationFlags);
        if (velocities != nullptr)
            velocities->velocities[i] = {VelocityFlags(*s, *spaces[i], *base, out.locationFlags), {0, 0, 0}, {0, 0, 0}};
    }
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

// ---- the visibility mask

namespace {

// What each eye sees of its square field of view: an octagon, the corners
// beyond `kCorner` (in tangent units on the plane z = -1) cut off as a
// lens does. Its corners counter-clockwise from the right edge, below.
constexpr float kCorner = 0.7f;
const XrVector2f kOctagon[8] = {{1, -kCorner}, {1, kCorner},   {kCorner, 1},   {-kCorner, 1},
                                {-1, kCorner}, {-1, -kCorner}, {-kCorner, -1}, {kCorner, -1}};
// The square's corner between octagon corners 2k+1 and 2k+2.
const XrVector2f kSquare[4] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};

void MaskOf(XrVisibilityMaskTypeKHR type, std::vector<XrVector2f>& vertices, std::vector<uint32_t>& indices) {
    switch (type) {
        case XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR:
            // The four cut-off corners, each a counter-clockwise triangle.
            for (uint32_t k = 0; k < 4; ++k) {
                uint32_t base = static_cast<uint32_t>(vertices.size());
                vertices.push_back(kOctagon[(2 * k + 1) % 8]);
                vertices.push_back(kSquare[k]);
                vertices.push_back(kOctagon[(2 * k + 2) % 8]);
                indices.insert(indices.end(), {base, base + 1, base + 2});
            }
            break;
        case XR_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH_KHR:
            // A fan from the centre over the octagon.
            vertices.push_back({0, 0});
            for (const XrVector2f& v : kOctagon) vertices.push_back(v);
            for (uint32_t i = 0; i < 8; ++i) indices.insert(indices.end(), {0, 1 + i, 1 + (i + 1) % 8});
            break;
        case XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR:
            for (uint32_t i = 0; i < 8; ++i) {
                vertices.push_back(kOctagon[i]);
                indices.push_back(i);
            }
            break;
        default: break;
    }
}

}  // namespace

XRAPI_ATTR XrResult XRAPI_CALL xrGetVisibilityMaskKHR(XrSession session, XrViewConfigurationType viewConfigurationType,
                                                      uint32_t viewIndex, XrVisibilityMaskTypeKHR visibilityMaskType,
                                                      XrVisibilityMaskKHR* visibilityMask) {
    Guard guard;
    if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (visibilityMask == nullptr || visibilityMask->type != XR_TYPE_VISIBILITY_MASK_KHR)
        return XR_ERROR_VALIDATION_FAILURE;
    if (viewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
        return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    if (viewIndex >= 2) return XR_ERROR_VALIDATION_FAILURE;
    if (visibilityMaskType != XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR &&
        visibilityMaskType != XR_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH_KHR &&
        visibilityMaskType != XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR)
        return XR_ERROR_VALIDATION_FAILURE;
    std::vector<XrVector2f> vertices;
    std::vector<uint32_t> indices;
    MaskOf(visibilityMaskType, vertices, indices);
    XrVisibilityMaskKHR& m = *visibilityMask;
    m.vertexCountOutput = static_cast<uint32_t>(vertices.size());
    m.indexCountOutput = static_cast<uint32_t>(indices.size());
    // Either capacity 0 is a request for the counts alone, whatever the
    // other holds (the two-call idiom for a pair of arrays).
    if (m.vertexCapacityInput == 0 || m.indexCapacityInput == 0) return XR_SUCCESS;
    if (m.vertexCapacityInput < vertices.size() || m.indexCapacityInput < indices.size())
        return XR_ERROR_SIZE_INSUFFICIENT;
    if (m.vertices == nullptr || m.indices == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    std::copy(vertices.begin(), vertices.end(), m.vertices);
    std::copy(indices.begin(), indices.end(), m.indices);
    return XR_SUCCESS;
}

}  // namespace krnxr
