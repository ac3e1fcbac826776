/*
 * Checks how a position and the angles yaw, pitch and roll, in degrees, are read out of a
 * row-major 4x4 pose matrix. Rotations written out by hand fix the meaning and sign of each angle
 * without relying on the library's own matrix builder. Round trips through MakePoseMatrix then
 * cover combined turns, and the last tests cover the inputs where the angles are not unique or the
 * arithmetic could leave its range.
 */
#include "pose_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using krnmon::Orientation;
using krnmon::Vec3;

// Row-major matrix from a 3x3 rotation and a translation.
void Fill(float m[16], const double r[3][3], const Vec3& t) {
    // Element row * 4 + col holds one entry, so the translation lands in 3, 7 and 11 and the last
    // row stays 0, 0, 0, 1.
    const double tr[3] = {t.x, t.y, t.z};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) m[row * 4 + col] = static_cast<float>(r[row][col]);
        m[row * 4 + 3] = static_cast<float>(tr[row]);
    }
    m[12] = m[13] = m[14] = 0;
    m[15] = 1;
}

TEST(PoseMath, PositionComesFromElementsThreeSevenAndEleven) {
    float m[16] = {1, 0, 0, 0.5f, 0, 1, 0, 1.6f, 0, 0, 1, -2.25f, 0, 0, 0, 1};
    // A column-major reader would take these instead.
    m[12] = 9;
    m[13] = 8;
    m[14] = 7;
    Vec3 p = krnmon::PositionOf(m);
    EXPECT_FLOAT_EQ(p.x, 0.5f);
    EXPECT_FLOAT_EQ(p.y, 1.6f);
    EXPECT_FLOAT_EQ(p.z, -2.25f);
}

// One rotation by its rows, with the yaw, pitch and roll it must give; name only labels a failure.
struct AxisCase {
    const char* name;
    double r[3][3];
    Orientation expected;
};

TEST(PoseMath, SingleTurnsGiveTheirAngleWithItsSign) {
    // The cosine and sine of 30 degrees, and h, about 0.7071, which is both for 45 degrees.
    const double c30 = std::sqrt(3.0) / 2, s30 = 0.5, h = std::sqrt(0.5);
    const AxisCase cases[] = {
        {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}},
        // Forward (-z) turns to -x: a turn to the left.
        {"yaw +90", {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, {90, 0, 0}},
        {"yaw 180", {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, {180, 0, 0}},
        // Forward turns up (+y).
        {"pitch +30", {{1, 0, 0}, {0, c30, -s30}, {0, s30, c30}}, {0, 30, 0}},
        {"pitch -30", {{1, 0, 0}, {0, c30, s30}, {0, -s30, c30}}, {0, -30, 0}},
        // Right (+x) turns down: roll -45.
        {"roll -45", {{h, h, 0}, {-h, h, 0}, {0, 0, 1}}, {0, 0, -45}},
    };
    for (const AxisCase& c : cases) {
        float m[16];
        Fill(m, c.r, {});
        Orientation o = krnmon::OrientationOf(m);
        EXPECT_NEAR(std::fabs(o.yaw), std::fabs(c.expected.yaw), 1e-3) << c.name;
        // A turn of 180 and one of -180 are the same rotation, so the sign is compared only away
        // from the half turn.
        if (std::fabs(c.expected.yaw) < 179) {
            EXPECT_NEAR(o.yaw, c.expected.yaw, 1e-3) << c.name;
        }
        EXPECT_NEAR(o.pitch, c.expected.pitch, 1e-3) << c.name;
        EXPECT_NEAR(o.roll, c.expected.roll, 1e-3) << c.name;
    }
}

TEST(PoseMath, CombinedTurnsComeBackInTheirOrder) {
    // Yaw and roll come back within -180 to 180, so -179 must not return as 181. At a pitch of 89
    // the cosine is only about 0.017 and float rounding weighs more in yaw and roll, hence the
    // wider tolerance.
    const Orientation cases[] = {
        {30, 20, 10}, {-120, 45, -60}, {170, -80, 100}, {-179, 5, 179}, {60, 89, 0}, {0, -89, 30},
    };
    for (const Orientation& in : cases) {
        float m[16];
        krnmon::MakePoseMatrix({1, 2, 3}, in, m);
        Orientation out = krnmon::OrientationOf(m);
        EXPECT_NEAR(out.yaw, in.yaw, 0.05) << in.yaw << " " << in.pitch << " " << in.roll;
        EXPECT_NEAR(out.pitch, in.pitch, 0.05) << in.yaw << " " << in.pitch << " " << in.roll;
        EXPECT_NEAR(out.roll, in.roll, 0.05) << in.yaw << " " << in.pitch << " " << in.roll;
        Vec3 p = krnmon::PositionOf(m);
        EXPECT_FLOAT_EQ(p.z, 3.0f);
    }
}

// At a pitch of 90 yaw and roll turn about the same axis and only their combination is fixed; the
// rule is that yaw takes all of it and roll is exactly 0.
TEST(PoseMath, StraightUpOrDownPutsTheTurnIntoYawAndNeverGivesNan) {
    float m[16];
    krnmon::MakePoseMatrix({}, {40, 90, 0}, m);
    Orientation o = krnmon::OrientationOf(m);
    EXPECT_NEAR(o.pitch, 90, 1e-3);
    EXPECT_NEAR(o.yaw, 40, 1e-3);
    EXPECT_EQ(o.roll, 0);

    // Float rounding can push the sine just past 1.
    m[6] = -1.0000002f;
    o = krnmon::OrientationOf(m);
    EXPECT_FALSE(std::isnan(o.pitch));
    EXPECT_NEAR(o.pitch, 90, 1e-3);
}

TEST(PoseMath, AllZeroMatrixGivesZeroAngles) {
    float m[16] = {};
    Orientation o = krnmon::OrientationOf(m);
    EXPECT_EQ(o.yaw, 0);
    EXPECT_EQ(o.pitch, 0);
    EXPECT_EQ(o.roll, 0);
    // EXPECT_EQ takes -0.0 and 0 as equal, so the sign is asked for separately.
    EXPECT_FALSE(std::signbit(o.yaw));
}

}  // namespace
