// Reference and action spaces, and the views.
#include "api.h"
#include "automation.h"
#include "device.h"
#include "motion.h"
#include "openxr_later.h"
#include "runtime.h"
#include "xr_pose.h"

#include <algorithm>

namespace krnxr {
namespace {

struct Vec3d {
    double x, y, z;
};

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

// The space's pose and velocity in LOCAL at `time`, or false when the
// runtime has none.
bool SpaceInLocal(const Session& session, const Space& space, XrTime time, Motion& out);

}  // namespace

// The hand a pose action space follows: its subaction path's, else the
// first hand that has a pose bound to the action. -1 for none. Caller
// holds the lock. (actions.cpp)
int PoseHandOf(const Session& session, const Space& space, bool& aim);

namespace {

Vec3d Cross(const XrVector3f& a, const XrVector3f& b) {
    return {double(a.y) * b.z - double(a.z) * b.y, double(a.z) * b.x - double(a.x) * b.z,
            double(a.x) * b.y - double(a.y) * b.x};
}

XrVector3f Plus(const XrVector3f& a, const Vec3d& b) {
    return {static_cast<float>(a.x + b.x), static_cast<float>(a.y + b.y), static_cast<float>(a.z + b.z)};
}

bool IsIdentity(const XrPosef& p) {
    return p.orientation.x == 0 && p.orientation.y == 0 && p.orientation.z == 0 && p.orientation.w == 1 &&
           p.position.x == 0 && p.position.y == 0 && p.position.z == 0;
}

bool IsZero(const XrVector3f& v) { return v.x == 0 && v.y == 0 && v.z == 0; }

// A point fixed to a moving frame, `offset` from its origin (in the frame):
// its pose, and its velocity, which the frame's turning adds to.
Motion Offset(const Motion& frame, const XrPosef& offset) {
    // No offset, as most spaces are made: the frame itself (its orientation
    // is a unit quaternion already, which composing would only normalise).
    if (IsIdentity(offset)) return frame;
    Motion out = frame;
    out.pose = Compose(frame.pose, offset);
    XrVector3f arm = {out.pose.position.x - frame.pose.position.x, out.pose.position.y - frame.pose.position.y,
                      out.pose.position.z - frame.pose.position.z};
    out.linear = Plus(frame.linear, Cross(frame.angular, arm));
    return out;
}

bool SpaceInLocal(const Session& session, const Space& space, XrTime time, Motion& out) {
    Motion base{Identity(), {0, 0, 0}, {0, 0, 0}};
    if (!space.isAction) {
        switch (space.referenceType) {
            case XR_REFERENCE_SPACE_TYPE_LOCAL: break;
            case XR_REFERENCE_SPACE_TYPE_STAGE:
                if (!StageInLocal(base.pose)) return false;
                break;
            case XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR: {
                // LOCAL lowered to the floor: the stage's floor level, the
                // origin and heading LOCAL's.
                XrPosef stage;
                if (!StageInLocal(stage)) return false;
                base.pose.position.y = stage.position.y;
                break;
            }
            case XR_REFERENCE_SPACE_TYPE_VIEW:
                if (!DeviceMotion(0, time, base)) return false;
                break;
            default: return false;
        }
    } else {
        bool aim = false;
        int hand = PoseHandOf(session, space, aim);
        if (hand < 0) return false;
        uint64_t setIn = 0;
        XrPosef set;
        if (AutomationLocation(AutomationOf(session), hand, aim, setIn, set)) {
            // Where the application put the controller, in a space of its
            // own choosing (a reference space: one that follows a controller
            // could follow this one).
            const Space* in = FindAs<Space>(setIn);
            Motion m;
            if (in == nullptr || in->isAction || !SpaceInLocal(session, *in, time, m)) return false;
            base = Offset(m, set);
        } else {
            if (!DeviceMotion(1 + hand, time, base)) return false;
            if (aim) base = Offset(base, AimFromGrip());
        }
    }
    out = Offset(base, space.poseInSpace);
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

constexpr XrSpaceVelocityFlags kVelocityValid =
    XR_SPACE_VELOCITY_LINEAR_VALID_BIT | XR_SPACE_VELOCITY_ANGULAR_VALID_BIT;

XrVector3f Minus(const XrVector3f& a, const XrVector3f& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// A direction of LOCAL expressed in the frame of `pose`.
XrVector3f Into(const XrPosef& pose, const XrVector3f& v) {
    XrPosef turn{Inverse(pose).orientation, {0, 0, 0}};
    return Compose(turn, XrPosef{{0, 0, 0, 1}, v}).position;
}

// `space` in `base` at `time`: its pose and flags (0 and identity when
// either has no pose), and its velocity in `base`'s frame. Caller holds the
// lock. The poses are the sampler's (device.h): a locating call reads none
// from the library itself.
void LocateIn(const Session& session, const Space& space, const Space& base, XrTime time, XrPosef& pose,
              XrSpaceLocationFlags& flags, XrSpaceVelocityFlags& velocityFlags, XrVector3f& linear,
              XrVector3f& angular) {
    Motion a, b;
    linear = angular = {0, 0, 0};
    if (!SpaceInLocal(session, space, time, a) || !SpaceInLocal(session, base, time, b)) {
        pose = Identity();
        flags = 0;
        velocityFlags = 0;
        return;
    }
    flags = kTracked;
    velocityFlags = kVelocityValid;
    if (IsIdentity(b.pose) && IsZero(b.linear) && IsZero(b.angular)) {
        // In LOCAL itself, the usual base: nothing to take off.
        pose = a.pose;
        linear = a.linear;
        angular = a.angular;
        return;
    }
    pose = Compose(Inverse(b.pose), a.pose);
    // Relative to a frame that moves and turns: the base's own velocity at
    // the point, and its turning, taken off.
    XrVector3f arm = Minus(a.pose.position, b.pose.position);
    XrVector3f relative = Plus(Minus(a.linear, b.linear), Cross(arm, b.angular));
    linear = Into(b.pose, relative);
    angular = Into(b.pose, Minus(a.angular, b.angular));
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
    XrSpaceVelocityFlags velocityFlags;
    XrVector3f linear, angular;
    LocateIn(*s, *sp, *base, time, location->pose, location->locationFlags, velocityFlags, linear, angular);
    for (auto* next = static_cast<XrBaseOutStructure*>(location->next); next != nullptr; next = next->next) {
        if (next->type != XR_TYPE_SPACE_VELOCITY) continue;
        auto* v = reinterpret_cast<XrSpaceVelocity*>(next);
        v->velocityFlags = velocityFlags;
        v->linearVelocity = linear;
        v->angularVelocity = angular;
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
    for (uint32_t i = 0; i < locateInfo->spaceCount; ++i) {
        XrSpaceLocationData& out = spaceLocations->locations[i];
        XrSpaceVelocityData velocity;
        LocateIn(*s, *spaces[i], *base, locateInfo->time, out.pose, out.locationFlags, velocity.velocityFlags,
                 velocity.linearVelocity, velocity.angularVelocity);
        if (velocities != nullptr) velocities->velocities[i] = velocity;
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
    Space head;
    head.parent = s->handle;
    head.referenceType = XR_REFERENCE_SPACE_TYPE_VIEW;
    XrPosef headInBase;
    XrSpaceLocationFlags located;
    XrSpaceVelocityFlags unusedFlags;
    XrVector3f unusedLinear, unusedAngular;
    LocateIn(*s, head, *base, viewLocateInfo->displayTime, headInBase, located, unusedFlags, unusedLinear,
             unusedAngular);
    viewState->viewStateFlags = 0;
    if (located != 0)
        viewState->viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT |
                                    XR_VIEW_STATE_ORIENTATION_TRACKED_BIT | XR_VIEW_STATE_POSITION_TRACKED_BIT;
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
