// The project's pose maths, one module for everything that builds or reads
// a pose record's matrix: the simulator builds poses from a scenario's
// Euler angles and quaternions, the monitor reads them back as angles for
// display, and the OpenXR runtime turns them into OpenXR poses. One
// convention, kept in one place:
//
//  - right-handed frame in metres: +x right, +y up, -z forward;
//  - poseMatrix is a 4x4 matrix stored row-major, element [row * 4 + col],
//    mapping device coordinates to origin coordinates as column vectors
//    (p_origin = M * p_device): rotation in the upper-left 3x3, translation in
//    elements 3, 7 and 11, last row 0 0 0 1;
//  - Euler angles in degrees, applied as yaw about +y, then pitch about the
//    turned +x, then roll about the turned +z: R = Ry(yaw) * Rx(pitch) * Rz(roll).
//    Positive yaw turns left, positive pitch looks up, positive roll lifts
//    the right side.
//
// Its tests (tests/pose) hold it to matrices worked out by hand, not only
// to itself, so that a convention slip can't cancel out between a writer
// and a reader that share it.
#pragma once

#include <array>

namespace krnpose {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// Unit quaternion, w first.
struct Quat {
    double w = 1, x = 0, y = 0, z = 0;
};

struct Euler {
    double yaw = 0, pitch = 0, roll = 0;  // degrees
};

Vec3 Lerp(const Vec3& a, const Vec3& b, double u);
Quat Normalized(const Quat& q);
Quat Multiply(const Quat& a, const Quat& b);
// Spherical interpolation along the shorter arc.
Quat Slerp(const Quat& a, const Quat& b, double u);
Quat QuatFromEuler(const Euler& angles);
Euler EulerFromQuat(const Quat& q);

// The sixteen poseMatrix values for a pose.
std::array<float, 16> PoseMatrix(const Vec3& position, const Quat& orientation);
// Reads a poseMatrix back: position and Euler angles (for displays).
Vec3 MatrixPosition(const float* matrix);
Euler MatrixEuler(const float* matrix);
// The orientation of a poseMatrix's rotation block, exactly (no Euler angles
// on the way, so no ambiguity looking straight up or down).
Quat MatrixQuat(const float* matrix);
Quat Conjugate(const Quat& q);
// v turned by the unit quaternion q.
Vec3 Rotate(const Quat& q, const Vec3& v);
// The rotation vector (axis times angle, radians) of a unit quaternion,
// the shorter way round, and the quaternion of a rotation vector.
Vec3 RotationVector(Quat q);
Quat FromRotationVector(const Vec3& r);

}  // namespace krnpose
