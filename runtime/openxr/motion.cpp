#include "motion.h"

#include "pose_math.h"

#include <algorithm>
#include <cmath>

namespace krnxr {
namespace {

using krnpose::FromRotationVector;
using krnpose::Quat;
using krnpose::RotationVector;
using krnpose::Vec3;

Quat Q(const XrQuaternionf& q) { return {q.w, q.x, q.y, q.z}; }
XrQuaternionf Xr(const Quat& q) {
    return {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w)};
}
Vec3 V(const XrVector3f& v) { return {v.x, v.y, v.z}; }
XrVector3f Xr(const Vec3& v) { return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}; }

const PoseHistory::Sample& At(const PoseHistory& h, int age) {
    // age 0 is the newest.
    return h.samples[(h.next - 1 - age + PoseHistory::kCapacity) % PoseHistory::kCapacity];
}

double Distance(const XrVector3f& a, const XrVector3f& b) {
    double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The angle turned from a to b.
double Angle(const XrQuaternionf& a, const XrQuaternionf& b) {
    Vec3 r = RotationVector(krnpose::Multiply(Q(b), krnpose::Conjugate(Q(a))));
    return std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
}

// Solves the 3 x 3 system m x = r (Cramer's rule); false when singular.
bool Solve3(const double m[3][3], const double r[3], double x[3]) {
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double d = det(m);
    if (std::fabs(d) < 1e-30) return false;
    for (int k = 0; k < 3; ++k) {
        double c[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) c[i][j] = j == k ? r[i] : m[i][j];
        x[k] = det(c) / d;
    }
    return true;
}

// Least-squares fits over the samples of the window, time measured back from
// the newest: the positions by a parabola, whose slope at the newest sample
// is the linear velocity now (a straight line's slope would be the velocity
// half a window ago, which on a curve points off by the turn since); the
// orientations, each relative to the newest (world frame: q_i = exp(w (t_i -
// t_n)) q_n), by a line through the newest, whose slope is the angular
// velocity. A fit over several samples keeps the jitter of the stamps out of
// the estimate, which a difference of the last two would not.
void FitVelocity(const PoseHistory& h, Vec3& linear, Vec3& angular) {
    linear = angular = {0, 0, 0};
    const PoseHistory::Sample& newest = At(h, 0);
    int n = 0;
    while (n < h.count && newest.time - At(h, n).time <= kVelocityWindow) ++n;
    if (n < 2) return;
    Quat inverseNewest = krnpose::Conjugate(Q(newest.pose.orientation));
    double m[3][3] = {}, rx[3] = {}, ry[3] = {}, rz[3] = {}, stt = 0;
    Vec3 str{0, 0, 0};
    double t0 = 0, p0x = newest.pose.position.x, p0y = newest.pose.position.y, p0z = newest.pose.position.z;
    for (int i = 0; i < n; ++i) {
        const PoseHistory::Sample& s = At(h, i);
        double t = static_cast<double>(s.time - newest.time) * 1e-9;
        double basis[3] = {1, t, t * t};
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) m[a][b] += basis[a] * basis[b];
            rx[a] += basis[a] * (s.pose.position.x - p0x);
            ry[a] += basis[a] * (s.pose.position.y - p0y);
            rz[a] += basis[a] * (s.pose.position.z - p0z);
        }
        Vec3 r = RotationVector(krnpose::Multiply(Q(s.pose.orientation), inverseNewest));
        stt += t * t;
        str = {str.x + t * r.x, str.y + t * r.y, str.z + t * r.z};
        t0 += t;
    }
    double cx[3], cy[3], cz[3];
    if (n >= 4 && Solve3(m, rx, cx) && Solve3(m, ry, cy) && Solve3(m, rz, cz)) {
        linear = {cx[1], cy[1], cz[1]};
    } else {
        // Too few for a parabola: the slope of a line.
        double mt = t0 / n, sxx = 0;
        Vec3 sxy{0, 0, 0};
        for (int i = 0; i < n; ++i) {
            const PoseHistory::Sample& s = At(h, i);
            double dt = static_cast<double>(s.time - newest.time) * 1e-9 - mt;
            sxx += dt * dt;
            sxy = {sxy.x + dt * s.pose.position.x, sxy.y + dt * s.pose.position.y, sxy.z + dt * s.pose.position.z};
        }
        if (sxx > 0) linear = {sxy.x / sxx, sxy.y / sxx, sxy.z / sxx};
    }
    if (stt > 0) angular = {str.x / stt, str.y / stt, str.z / stt};
}

}  // namespace

void ClearHistory(PoseHistory& history) {
    history.count = 0;
    history.next = 0;
    history.linear = history.angular = {0, 0, 0};
}

void AddSample(PoseHistory& h, XrTime time, const XrPosef& pose) {
    if (h.count > 0) {
        const PoseHistory::Sample& newest = At(h, 0);
        double dt = static_cast<double>(time - newest.time) * 1e-9;
        if (dt <= 0) return;  // not newer: the stamps only go forward
        if (Distance(pose.position, newest.pose.position) > kJumpSpeed * dt ||
            Angle(newest.pose.orientation, pose.orientation) > kJumpAngularSpeed * dt)
            ClearHistory(h);
    }
    h.samples[h.next] = {time, pose};
    h.next = (h.next + 1) % PoseHistory::kCapacity;
    h.count = std::min(h.count + 1, PoseHistory::kCapacity);
    Vec3 linear, angular;
    FitVelocity(h, linear, angular);
    h.linear = Xr(linear);
    h.angular = Xr(angular);
}

bool MotionAt(const PoseHistory& h, XrTime time, XrTime now, Motion& out) {
    if (h.count == 0) return false;
    const PoseHistory::Sample& newest = At(h, 0);
    Vec3 linear{0, 0, 0}, angular{0, 0, 0};
    if (now - newest.time <= kStillAfter) {
        linear = V(h.linear);
        angular = V(h.angular);
    }
    out.linear = Xr(linear);
    out.angular = Xr(angular);
    if (time >= newest.time) {
        double dt = static_cast<double>(std::min<XrDuration>(time - newest.time, kMaxPrediction)) * 1e-9;
        Quat turned = krnpose::Multiply(FromRotationVector({angular.x * dt, angular.y * dt, angular.z * dt}),
                                        Q(newest.pose.orientation));
        out.pose.orientation = Xr(krnpose::Normalized(turned));
        out.pose.position = {static_cast<float>(newest.pose.position.x + linear.x * dt),
                             static_cast<float>(newest.pose.position.y + linear.y * dt),
                             static_cast<float>(newest.pose.position.z + linear.z * dt)};
        return true;
    }
    const PoseHistory::Sample& oldest = At(h, h.count - 1);
    if (time <= oldest.time) {
        out.pose = oldest.pose;
        return true;
    }
    for (int i = 0; i + 1 < h.count; ++i) {
        const PoseHistory::Sample& later = At(h, i);
        const PoseHistory::Sample& earlier = At(h, i + 1);
        if (time < earlier.time) continue;
        double u = static_cast<double>(time - earlier.time) / static_cast<double>(later.time - earlier.time);
        out.pose.position = Xr(krnpose::Lerp(V(earlier.pose.position), V(later.pose.position), u));
        out.pose.orientation = Xr(krnpose::Slerp(Q(earlier.pose.orientation), Q(later.pose.orientation), u));
        return true;
    }
    out.pose = oldest.pose;
    return true;
}

}  // namespace krnxr
