// What OpenXR added after 1.0.20, the version of the headers this runtime
// builds against: OpenXR 1.1's core additions and the later extensions the
// runtime offers, declared as the registry (xr.xml) defines them. Each
// declaration is guarded, so that newer headers, which have them, win.
#pragma once

#include <openxr/openxr.h>

#ifndef XR_API_VERSION_1_0
#define XR_API_VERSION_1_0 XR_MAKE_VERSION(1, 0, XR_VERSION_PATCH(XR_CURRENT_API_VERSION))
#endif
#ifndef XR_API_VERSION_1_1
#define XR_API_VERSION_1_1 XR_MAKE_VERSION(1, 1, XR_VERSION_PATCH(XR_CURRENT_API_VERSION))
#endif

// ---- OpenXR 1.1 core, promoted from XR_KHR_locate_spaces and XR_EXT_local_floor

#ifndef XR_KHR_locate_spaces
#define XR_KHR_locate_spaces 1
#define XR_KHR_locate_spaces_SPEC_VERSION 1
#define XR_KHR_LOCATE_SPACES_EXTENSION_NAME "XR_KHR_locate_spaces"

constexpr XrStructureType XR_TYPE_SPACES_LOCATE_INFO = static_cast<XrStructureType>(1000471000);
constexpr XrStructureType XR_TYPE_SPACE_LOCATIONS = static_cast<XrStructureType>(1000471001);
constexpr XrStructureType XR_TYPE_SPACE_VELOCITIES = static_cast<XrStructureType>(1000471002);

typedef struct XrSpacesLocateInfo {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace baseSpace;
    XrTime time;
    uint32_t spaceCount;
    const XrSpace* spaces;
} XrSpacesLocateInfo;

typedef struct XrSpaceLocationData {
    XrSpaceLocationFlags locationFlags;
    XrPosef pose;
} XrSpaceLocationData;

typedef struct XrSpaceLocations {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t locationCount;
    XrSpaceLocationData* locations;
} XrSpaceLocations;

typedef struct XrSpaceVelocityData {
    XrSpaceVelocityFlags velocityFlags;
    XrVector3f linearVelocity;
    XrVector3f angularVelocity;
} XrSpaceVelocityData;

typedef struct XrSpaceVelocities {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t velocityCount;
    XrSpaceVelocityData* velocities;
} XrSpaceVelocities;
#endif

#ifndef XR_EXT_local_floor
#define XR_EXT_local_floor 1
#define XR_EXT_local_floor_SPEC_VERSION 1
#define XR_EXT_LOCAL_FLOOR_EXTENSION_NAME "XR_EXT_local_floor"
constexpr XrReferenceSpaceType XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR = static_cast<XrReferenceSpaceType>(1000426000);
#endif

// Results OpenXR 1.1 made core.
constexpr XrResult kErrorExtensionDependencyNotEnabled = static_cast<XrResult>(-1000710001);
constexpr XrResult kErrorPermissionInsufficient = static_cast<XrResult>(-1000710000);
