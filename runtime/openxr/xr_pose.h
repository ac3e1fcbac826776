// XrPosef arithmetic over the project's pose maths (tools/pose/pose_math.h),
// and the reading of a pose record's matrix.
//
// The device's pose matrix is read by the simulator's convention: row-major,
// right-handed, +y up, -z forward, metres, mapping device coordinates to the
// origin's (tools/devicesim/SCENARIO.md). That is OpenXR's own convention,
// so a pose passes without any change of axes. A real device's server fixes
// its own convention; PoseFromMatrix is the one place to adapt to it.
#pragma once

#include <openxr/openxr.h>

namespace krnxr {

XrPosef Identity();
// a then b: the pose of b's frame expressed in a's parent frame.
XrPosef Compose(const XrPosef& a, const XrPosef& b);
XrPosef Inverse(const XrPosef& p);
XrPosef PoseFromMatrix(const float matrix[16]);
// A unit quaternion within OpenXR's tolerance (length 1 +- 1%), finite position.
bool PoseIsValid(const XrPosef& p);

}  // namespace krnxr
