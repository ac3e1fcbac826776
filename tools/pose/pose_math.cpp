/*
 * Turns orientations from one form into another, with the quaternion as the hub: Euler angles and
 * rotation vectors become quaternions, and PoseMatrix writes a quaternion and a position out as a
 * matrix. MatrixPosition, MatrixEuler and MatrixQuat read that matrix back by the same element
 * layout, so a change to the layout or the turn order has to reach writer and readers together.
 * The functions keep no state. The arithmetic is in double; only the matrix elements are float.
 */
#include "pose_math.h"

#include <algorithm>
#include <cmath>

namespace krnpose {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

double Dot(const Quat& a, const Quat& b) { return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z; }

// The axis must have unit length, as nothing here scales it. A quaternion holds half the angle: 90
// degrees about +y gives w = y = 0.7071.
Quat AxisAngle(double ax, double ay, double az, double degrees) {
    double half = degrees * kDegree / 2;
    double s = std::sin(half);
    return {std::cos(half), ax * s, ay * s, az * s};
}

}  // namespace

Vec3 Lerp(const Vec3& a, const Vec3& b, double u) {
    return {a.x + (b.x - a.x) * u, a.y + (b.y - a.y) * u, a.z + (b.z - a.z) * u};
}

Quat Normalized(const Quat& q) {
    double n = std::sqrt(Dot(q, q));
    // A zero quaternion has no direction, so it becomes the default, no rotation, instead of
    // dividing by zero.
    if (n == 0) return {};
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

// The product turns by b first, then by a; swapping the arguments gives a different rotation.
Quat Multiply(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat Slerp(const Quat& a, const Quat& bIn, double u) {
    Quat b = bIn;
    double cosine = Dot(a, b);
    // q and -q are the same rotation: take the shorter way round.
    if (cosine < 0) {
        b = {-b.w, -b.x, -b.y, -b.z};
        cosine = -cosine;
    }
    double wa, wb;
    if (cosine > 0.9995) {
        // Nearly equal: the arc is a line, and sin() below would be ~0.
        wa = 1 - u;
        wb = u;
    } else {
        // From no turn to 90 degrees of yaw at u = 0.5: cosine is 0.7071, angle 45 degrees, both
        // weights 0.5412, giving w = 0.9239 and y = 0.3827, a yaw of 45 degrees.
        double angle = std::acos(cosine);
        double s = std::sin(angle);
        wa = std::sin((1 - u) * angle) / s;
        wb = std::sin(u * angle) / s;
    }
    // The straight-line weights cut inside the arc, so that result is slightly short until
    // normalized.
    return Normalized({wa * a.w + wb * b.w, wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z});
}

Quat QuatFromEuler(const Euler& angles) {
    return Multiply(Multiply(AxisAngle(0, 1, 0, angles.yaw), AxisAngle(1, 0, 0, angles.pitch)),
                    AxisAngle(0, 0, 1, angles.roll));
}

std::array<float, 16> PoseMatrix(const Vec3& p, const Quat& qIn) {
    // The element formulas hold only for unit length; another length would add scale or shear to
    // the rotation block.
    Quat q = Normalized(qIn);
    double w = q.w, x = q.x, y = q.y, z = q.z;
    double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                   2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                   2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    return {static_cast<float>(r[0]),
            static_cast<float>(r[1]),
            static_cast<float>(r[2]),
            static_cast<float>(p.x),
            static_cast<float>(r[3]),
            static_cast<float>(r[4]),
            static_cast<float>(r[5]),
            static_cast<float>(p.y),
            static_cast<float>(r[6]),
            static_cast<float>(r[7]),
            static_cast<float>(r[8]),
            static_cast<float>(p.z),
            0.0f,
            0.0f,
            0.0f,
            1.0f};
}

Vec3 MatrixPosition(const float* m) { return {m[3], m[7], m[11]}; }

Euler MatrixEuler(const float* m) {
    // R = Ry * Rx * Rz gives R12 = -sin(pitch), R02/R22 = tan(yaw),
    // R10/R11 = tan(roll).
    double sinPitch = std::clamp(-static_cast<double>(m[6]), -1.0, 1.0);
    Euler e;
    e.pitch = std::asin(sinPitch) / kDegree;
    // This close to vertical, within about 0.26 degrees, the elements read in the other branch are
    // nearly zero and mostly rounding. Looking straight up, yaw 30 with roll 10 reads as yaw 20;
    // straight down, as yaw 40.
    if (std::fabs(sinPitch) > 0.99999) {
        // Looking straight up or down: yaw and roll turn about the same axis;
        // put it all into yaw.
        e.yaw = std::atan2(-static_cast<double>(m[8]), static_cast<double>(m[0])) / kDegree;
        e.roll = 0;
    } else {
        e.yaw = std::atan2(static_cast<double>(m[2]), static_cast<double>(m[10])) / kDegree;
        e.roll = std::atan2(static_cast<double>(m[4]), static_cast<double>(m[5])) / kDegree;
    }
    return e;
}

Quat MatrixQuat(const float* m) {
    double r00 = m[0], r01 = m[1], r02 = m[2], r10 = m[4], r11 = m[5], r12 = m[6], r20 = m[8], r21 = m[9], r22 = m[10];
    double trace = r00 + r11 + r22;
    Quat q;
    // Divide by the largest of the four candidates, so that rounding in a
    // small one never blows up.
    if (trace > 0) {
        double s = std::sqrt(trace + 1.0) * 2;
        q = {s / 4, (r21 - r12) / s, (r02 - r20) / s, (r10 - r01) / s};
    } else if (r00 > r11 && r00 > r22) {
        double s = std::sqrt(1.0 + r00 - r11 - r22) * 2;
        q = {(r21 - r12) / s, s / 4, (r01 + r10) / s, (r02 + r20) / s};
    } else if (r11 > r22) {
        // For a half turn about +y the diagonal is -1, 1, -1: s is 4, y is 1 and the rest are 0.
        double s = std::sqrt(1.0 + r11 - r00 - r22) * 2;
        q = {(r02 - r20) / s, (r01 + r10) / s, s / 4, (r12 + r21) / s};
    } else {
        double s = std::sqrt(1.0 + r22 - r00 - r11) * 2;
        q = {(r10 - r01) / s, (r02 + r20) / s, (r12 + r21) / s, s / 4};
    }
    return Normalized(q);
}

Quat Conjugate(const Quat& q) { return {q.w, -q.x, -q.y, -q.z}; }

// The conjugate undoes q only at unit length; otherwise v is also scaled by q's squared length.
Vec3 Rotate(const Quat& q, const Vec3& v) {
    Quat r = Multiply(Multiply(q, Quat{0, v.x, v.y, v.z}), Conjugate(q));
    return {r.x, r.y, r.z};
}

// Passing through the matrix rounds to float and brings MatrixEuler's zero roll near vertical.
Euler EulerFromQuat(const Quat& q) {
    std::array<float, 16> m = PoseMatrix({}, q);
    return MatrixEuler(m.data());
}

Vec3 RotationVector(Quat q) {
    if (q.w < 0) q = {-q.w, -q.x, -q.y, -q.z};  // the shorter way round
    double s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // Avoids 0 / 0 at no rotation; for tiny angles the sine of the half angle equals the half
    // angle, hence the factor 2.
    if (s < 1e-12) return {2 * q.x, 2 * q.y, 2 * q.z};
    double angle = 2 * std::atan2(s, q.w);
    return {q.x / s * angle, q.y / s * angle, q.z / s * angle};
}

Quat FromRotationVector(const Vec3& r) {
    double angle = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
    if (angle < 1e-12) return Normalized({1, r.x / 2, r.y / 2, r.z / 2});
    double s = std::sin(angle / 2) / angle;
    return {std::cos(angle / 2), r.x * s, r.y * s, r.z * s};
}

}  // namespace krnpose
