// The pose as the monitor shows it: the pose maths' reading (tested in
// tests/pose) in the pages' types, with no -0.0 to print.
#include "pose_view.h"

#include "pose_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

TEST(PoseView, ShowsThePoseMathsReading) {
    std::array<float, 16> m = krnpose::PoseMatrix({0.5, 1.6, -2.25}, krnpose::QuatFromEuler({-30, 12.5, 5}));
    krnmon::Vec3 p = krnmon::PositionOf(m.data());
    krnmon::Orientation o = krnmon::OrientationOf(m.data());
    EXPECT_FLOAT_EQ(p.x, 0.5f);
    EXPECT_FLOAT_EQ(p.y, 1.6f);
    EXPECT_FLOAT_EQ(p.z, -2.25f);
    EXPECT_NEAR(o.yaw, -30, 1e-3);
    EXPECT_NEAR(o.pitch, 12.5, 1e-3);
    EXPECT_NEAR(o.roll, 5, 1e-3);
}

// An all-zero matrix (a device that sent nothing yet) reads as pitch -0.0,
// which the dashboard and the JSON would print as "-0.0".
TEST(PoseView, NeverShowsMinusZero) {
    float m[16] = {};
    ASSERT_TRUE(std::signbit(krnpose::MatrixEuler(m).pitch));
    krnmon::Orientation o = krnmon::OrientationOf(m);
    EXPECT_EQ(o.yaw, 0);
    EXPECT_EQ(o.pitch, 0);
    EXPECT_EQ(o.roll, 0);
    EXPECT_FALSE(std::signbit(o.yaw));
    EXPECT_FALSE(std::signbit(o.pitch));
    EXPECT_FALSE(std::signbit(o.roll));
}

}  // namespace
