// The pose maths (tools/pose) against matrices worked out by hand for poses
// whose meaning is plain: a turn left, a look up, the right side lifted,
// straight up. The simulator writes with this module, and the monitor and
// the OpenXR runtime read with it, so a writer-against-reader round trip
// alone would let a convention slip cancel out; the hand-made matrices and
// directions don't.
#include "pose_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

using krnpose::Euler;
using krnpose::Quat;
using krnpose::Vec3;

constexpr double kTolerance = 1e-5;
const double kC30 = std::sqrt(3.0) / 2, kS30 = 0.5, kH = std::sqrt(0.5);

// Row-major matrix from a 3x3 rotation and a translation.
std::array<float, 16> Fill(const double r[3][3], const Vec3& t = {}) {
    std::array<float, 16> m{};
    const double tr[3] = {t.x, t.y, t.z};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) m[row * 4 + col] = static_cast<float>(r[row][col]);
        m[row * 4 + 3] = static_cast<float>(tr[row]);
    }
    m[15] = 1;
    return m;
}

void ExpectNear(const Vec3& got, const Vec3& want, const char* what, const char* name) {
    EXPECT_NEAR(got.x, want.x, kTolerance) << what << " of " << name;
    EXPECT_NEAR(got.y, want.y, kTolerance) << what << " of " << name;
    EXPECT_NEAR(got.z, want.z, kTolerance) << what << " of " << name;
}

void ExpectSameMatrix(const std::array<float, 16>& got, const std::array<float, 16>& want, const char* name) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(got[i], want[i], kTolerance) << "element " << i << " of " << name;
}

struct KnownPose {
    const char* name;
    Euler angles;
    double r[3][3];     // by hand
    Vec3 forward;       // where the device's -z points, by hand
    Vec3 right;         // where its +x points
    bool anglesUnique;  // no other yaw, pitch and roll give this turn
};

// R = Ry(yaw) * Rx(pitch) * Rz(roll); a device's forward is -z, so its
// direction is the negated third column, its right the first column.
const KnownPose kKnownPoses[] = {
    {"identity", {0, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, -1}, {1, 0, 0}, true},
    // A turn to the left: forward becomes -x, right becomes -z.
    {"yaw +90", {90, 0, 0}, {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, {-1, 0, 0}, {0, 0, -1}, true},
    {"yaw -90", {-90, 0, 0}, {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}, {1, 0, 0}, {0, 0, 1}, true},
    {"yaw 180", {180, 0, 0}, {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, {0, 0, 1}, {-1, 0, 0}, false},
    // Looking up: forward rises.
    {"pitch +30", {0, 30, 0}, {{1, 0, 0}, {0, kC30, -kS30}, {0, kS30, kC30}}, {0, kS30, -kC30}, {1, 0, 0}, true},
    {"pitch -30", {0, -30, 0}, {{1, 0, 0}, {0, kC30, kS30}, {0, -kS30, kC30}}, {0, -kS30, -kC30}, {1, 0, 0}, true},
    // Looking straight up: forward is +y (yaw and roll are one turn here).
    {"pitch +90", {0, 90, 0}, {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {0, 1, 0}, {1, 0, 0}, true},
    // The right side lifted: right rises, forward stays.
    {"roll +30", {0, 0, 30}, {{kC30, -kS30, 0}, {kS30, kC30, 0}, {0, 0, 1}}, {0, 0, -1}, {kC30, kS30, 0}, true},
    {"roll -45", {0, 0, -45}, {{kH, kH, 0}, {-kH, kH, 0}, {0, 0, 1}}, {0, 0, -1}, {kH, -kH, 0}, true},
    {"roll 180", {0, 0, 180}, {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, -1}, {-1, 0, 0}, false},
    {"pitch 180", {0, 180, 0}, {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, {0, 0, 1}, {1, 0, 0}, false},
    // The order: yaw first, then pitch about the turned x. Turned left and
    // looking up, forward is -x and up; pitch first would leave it on -z.
    {"yaw +90 pitch +30",
     {90, 30, 0},
     {{0, kS30, kC30}, {0, kC30, -kS30}, {-1, 0, 0}},
     {-kC30, kS30, 0},
     {0, 0, -1},
     true},
    // Turned left, the right side (now towards -z) lifted.
    {"yaw +90 roll +30",
     {90, 0, 30},
     {{0, 0, 1}, {kS30, kC30, 0}, {-kC30, kS30, 0}},
     {-1, 0, 0},
     {0, kS30, -kC30},
     true},
};

TEST(PoseMath, WritesTheHandMadeMatrixOfEachKnownPose) {
    for (const KnownPose& k : kKnownPoses) {
        ExpectSameMatrix(krnpose::PoseMatrix({}, krnpose::QuatFromEuler(k.angles)), Fill(k.r), k.name);
        Quat q = krnpose::QuatFromEuler(k.angles);
        ExpectNear(krnpose::Rotate(q, {0, 0, -1}), k.forward, "forward", k.name);
        ExpectNear(krnpose::Rotate(q, {1, 0, 0}), k.right, "right", k.name);
    }
}

TEST(PoseMath, ReadsEachKnownPoseBackFromItsHandMadeMatrix) {
    for (const KnownPose& k : kKnownPoses) {
        std::array<float, 16> m = Fill(k.r);
        Euler e = krnpose::MatrixEuler(m.data());
        if (k.anglesUnique) {
            EXPECT_NEAR(e.yaw, k.angles.yaw, 1e-3) << k.name;
            EXPECT_NEAR(e.pitch, k.angles.pitch, 1e-3) << k.name;
            EXPECT_NEAR(e.roll, k.angles.roll, 1e-3) << k.name;
        }
        // Whichever angles it chose, they give the same turn.
        ExpectSameMatrix(krnpose::PoseMatrix({}, krnpose::QuatFromEuler(e)), m, k.name);
        // The exact orientation (the OpenXR runtime's reading), with no
        // angles on the way.
        Quat q = krnpose::MatrixQuat(m.data());
        ExpectNear(krnpose::Rotate(q, {0, 0, -1}), k.forward, "forward read back", k.name);
        ExpectNear(krnpose::Rotate(q, {1, 0, 0}), k.right, "right read back", k.name);
    }
}

TEST(PoseMath, PositionIsInElementsThreeSevenAndEleven) {
    std::array<float, 16> m = krnpose::PoseMatrix({1.5, -2, 3.25}, krnpose::QuatFromEuler({90, 0, 0}));
    EXPECT_FLOAT_EQ(m[3], 1.5f);
    EXPECT_FLOAT_EQ(m[7], -2.0f);
    EXPECT_FLOAT_EQ(m[11], 3.25f);
    EXPECT_FLOAT_EQ(m[12], 0.0f);
    EXPECT_FLOAT_EQ(m[13], 0.0f);
    EXPECT_FLOAT_EQ(m[14], 0.0f);
    EXPECT_FLOAT_EQ(m[15], 1.0f);

    float read[16] = {1, 0, 0, 0.5f, 0, 1, 0, 1.6f, 0, 0, 1, -2.25f, 0, 0, 0, 1};
    // A column-major reader would take these instead.
    read[12] = 9;
    read[13] = 8;
    read[14] = 7;
    Vec3 p = krnpose::MatrixPosition(read);
    EXPECT_FLOAT_EQ(p.x, 0.5f);
    EXPECT_FLOAT_EQ(p.y, 1.6f);
    EXPECT_FLOAT_EQ(p.z, -2.25f);
}

TEST(PoseMath, CombinedTurnsComeBackInTheirOrder) {
    const Euler cases[] = {{30, 20, 10}, {-120, 45, -60}, {170, -80, 100}, {-179, 5, 179}, {60, 89, 0},
                           {0, -89, 30}, {35, -12, 5},    {-170, 60, -45}, {10, -80, 20}};
    for (const Euler& in : cases) {
        std::array<float, 16> m = krnpose::PoseMatrix({1, 2, 3}, krnpose::QuatFromEuler(in));
        Euler out = krnpose::MatrixEuler(m.data());
        EXPECT_NEAR(out.yaw, in.yaw, 0.05) << in.yaw << " " << in.pitch << " " << in.roll;
        EXPECT_NEAR(out.pitch, in.pitch, 0.05) << in.yaw << " " << in.pitch << " " << in.roll;
        EXPECT_NEAR(out.roll, in.roll, 0.05) << in.yaw << " " << in.pitch << " " << in.roll;
        EXPECT_FLOAT_EQ(krnpose::MatrixPosition(m.data()).z, 3.0f);
    }
}

TEST(PoseMath, StraightUpOrDownPutsTheTurnIntoYawAndNeverGivesNan) {
    std::array<float, 16> m = krnpose::PoseMatrix({}, krnpose::QuatFromEuler({40, 90, 0}));
    Euler e = krnpose::MatrixEuler(m.data());
    EXPECT_NEAR(e.pitch, 90, 1e-3);
    EXPECT_NEAR(e.yaw, 40, 1e-3);
    EXPECT_EQ(e.roll, 0);

    // Float rounding can push the sine just past 1.
    m[6] = -1.0000002f;
    e = krnpose::MatrixEuler(m.data());
    EXPECT_FALSE(std::isnan(e.pitch));
    EXPECT_NEAR(e.pitch, 90, 1e-3);
}

TEST(PoseMath, AllZeroMatrixGivesZeroAngles) {
    float m[16] = {};
    Euler e = krnpose::MatrixEuler(m);
    EXPECT_EQ(e.yaw, 0);
    EXPECT_EQ(e.pitch, 0);
    EXPECT_EQ(e.roll, 0);
}

// Between yaw 170 and yaw -170 the short way is 20 degrees through 180,
// not 340 through 0; the scenario's keyframes rely on it.
TEST(PoseMath, SlerpTakesTheShorterArc) {
    Quat a = krnpose::QuatFromEuler({170, 0, 0}), b = krnpose::QuatFromEuler({-170, 0, 0});
    Vec3 forward = krnpose::Rotate(krnpose::Slerp(a, b, 0.5), {0, 0, -1});
    ExpectNear(forward, {0, 0, 1}, "forward halfway", "170 to -170");
    // q and -q are one turn: halfway between them is that turn.
    Quat minus = {-a.w, -a.x, -a.y, -a.z};
    ExpectNear(krnpose::Rotate(krnpose::Slerp(a, minus, 0.5), {0, 0, -1}), krnpose::Rotate(a, {0, 0, -1}),
               "forward halfway", "q to -q");
    // The ends are the ends.
    ExpectSameMatrix(krnpose::PoseMatrix({}, krnpose::Slerp(a, b, 0)), krnpose::PoseMatrix({}, a), "u = 0");
    ExpectSameMatrix(krnpose::PoseMatrix({}, krnpose::Slerp(a, b, 1)), krnpose::PoseMatrix({}, b), "u = 1");
}

}  // namespace
