#include "pose_math.h"

#include <cmath>

namespace krnmon {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = 180.0 / kPi;

double At(const float m[16], int row, int column) { return static_cast<double>(m[row * 4 + column]); }

}  // namespace

Vec3 PositionOf(const float m[16]) { return {At(m, 0, 3), At(m, 1, 3), At(m, 2, 3)}; }

Orientation OrientationOf(const float m[16]) {
    // R = Ry Rx Rz gives R[1][2] = -sin(pitch), R[0][2] = sin(yaw) cos(pitch),
    // R[2][2] = cos(yaw) cos(pitch), R[1][0] = cos(pitch) sin(roll),
    // R[1][1] = cos(pitch) cos(roll).
    double sinPitch = -At(m, 1, 2);
    if (sinPitch > 1.0) sinPitch = 1.0;
    if (sinPitch < -1.0) sinPitch = -1.0;
    Orientation o;
    o.pitch = std::asin(sinPitch) * kDegrees;
    if (std::fabs(sinPitch) < 0.99999) {
        o.yaw = std::atan2(At(m, 0, 2), At(m, 2, 2)) * kDegrees;
        o.roll = std::atan2(At(m, 1, 0), At(m, 1, 1)) * kDegrees;
    } else {
        // Looking straight up or down: yaw and roll turn about the same axis,
        // so all of it is put into yaw.
        o.yaw = std::atan2(-At(m, 2, 0), At(m, 0, 0)) * kDegrees;
        o.roll = 0.0;
    }
    // Keep -0.0 out of the display.
    if (o.yaw == 0.0) o.yaw = 0.0;
    if (o.pitch == 0.0) o.pitch = 0.0;
    if (o.roll == 0.0) o.roll = 0.0;
    return o;
}

void MakePoseMatrix(const Vec3& p, const Orientation& o, float m[16]) {
    double cy = std::cos(o.yaw / kDegrees), sy = std::sin(o.yaw / kDegrees);
    double cp = std::cos(o.pitch / kDegrees), sp = std::sin(o.pitch / kDegrees);
    double cr = std::cos(o.roll / kDegrees), sr = std::sin(o.roll / kDegrees);
    double r[3][3] = {
        {cy * cr + sy * sp * sr, -cy * sr + sy * sp * cr, sy * cp},
        {cp * sr, cp * cr, -sp},
        {-sy * cr + cy * sp * sr, sy * sr + cy * sp * cr, cy * cp},
    };
    double t[3] = {p.x, p.y, p.z};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) m[row * 4 + column] = static_cast<float>(r[row][column]);
        m[row * 4 + 3] = static_cast<float>(t[row]);
    }
    m[12] = m[13] = m[14] = 0.0f;
    m[15] = 1.0f;
}

}  // namespace krnmon
