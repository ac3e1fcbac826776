/*
 * Reads positions and angles through krnpose and copies them field by field into the page types,
 * turning a negative zero angle into plain zero.
 */
#include "pose_view.h"

#include "pose_math.h"

namespace krnmon {

namespace {

// +0.0 for -0.0, the value unchanged otherwise.
double Shown(double v) { return v == 0.0 ? 0.0 : v; }

}  // namespace

Vec3 PositionOf(const float m[16]) {
    krnpose::Vec3 p = krnpose::MatrixPosition(m);
    return {p.x, p.y, p.z};
}

Orientation OrientationOf(const float m[16]) {
    krnpose::Euler e = krnpose::MatrixEuler(m);
    return {Shown(e.yaw), Shown(e.pitch), Shown(e.roll)};
}

}  // namespace krnmon
