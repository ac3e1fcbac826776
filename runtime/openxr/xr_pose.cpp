/*
 * Converts OpenXR poses to the krnpose types, does the rotation maths there and narrows the
 * results back to float; no state is kept between calls.
 */
#include "xr_pose.h"

#include "pose_math.h"

#include <cmath>

namespace krnxr {
namespace {

// Quat takes w first, whereas XrQuaternionf stores it last, so both conversions reorder the
// components.
krnpose::Quat Q(const XrQuaternionf& q) { return {q.w, q.x, q.y, q.z}; }
XrQuaternionf Xr(const krnpose::Quat& q) {
    return {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w)};
}
krnpose::Vec3 V(const XrVector3f& v) { return {v.x, v.y, v.z}; }
XrVector3f Xr(const krnpose::Vec3& v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

}  // namespace

XrPosef Identity() { return {{0, 0, 0, 1}, {0, 0, 0}}; }

XrPosef Compose(const XrPosef& a, const XrPosef& b) {
    krnpose::Quat qa = Q(a.orientation);
    // b's position is given in a's axes, so it is turned by a's orientation before a's position is
    // added.
    krnpose::Vec3 moved = krnpose::Rotate(qa, V(b.position));
    XrPosef out;
    out.orientation = Xr(krnpose::Normalized(krnpose::Multiply(qa, Q(b.orientation))));
    out.position = {a.position.x + static_cast<float>(moved.x), a.position.y + static_cast<float>(moved.y),
                    a.position.z + static_cast<float>(moved.z)};
    return out;
}

XrPosef Inverse(const XrPosef& p) {
    // The conjugate equals the inverse only at unit length, hence the normalizing first.
    krnpose::Quat inverse = krnpose::Conjugate(krnpose::Normalized(Q(p.orientation)));
    krnpose::Vec3 back = krnpose::Rotate(inverse, V(p.position));
    return {Xr(inverse), Xr(krnpose::Vec3{-back.x, -back.y, -back.z})};
}

XrPosef PoseFromMatrix(const float m[16]) { return {Xr(krnpose::MatrixQuat(m)), Xr(krnpose::MatrixPosition(m))}; }

bool PoseIsValid(const XrPosef& p) {
    const XrQuaternionf& q = p.orientation;
    // Summed in double, where squares of large floats cannot overflow. A zero quaternion gives n =
    // 0, which is 1.0 off and rejected.
    double n = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
    return std::isfinite(n) && std::fabs(n - 1.0) <= 0.01 && std::isfinite(p.position.x) &&
           std::isfinite(p.position.y) && std::isfinite(p.position.z);
}

}  // namespace krnxr
