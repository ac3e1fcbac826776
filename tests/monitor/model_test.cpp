/*
 * Checks the comparison that decides whether a sample is a change, and the counter that turns
 * changes into a rate per second.
 */
#include "model.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// A NaN is unequal to itself under ==, so a plain comparison would report a change at each poll.
// -0 is the reverse: == calls it equal to 0, yet it has to count.
TEST(Model, EveryFieldCountsAsAChangeButANanThatStaysIsNone) {
    krnmon::Sample base;
    base.devices[0].battery = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(krnmon::SameSample(base, base));

    std::vector<std::pair<const char*, void (*)(krnmon::Sample&)>> edits = {
        {"connected", [](krnmon::Sample& s) { s.devices[0].connected = 2; }},
        {"dof", [](krnmon::Sample& s) { s.devices[1].degreeOfFreedom = 3; }},
        {"battery", [](krnmon::Sample& s) { s.devices[2].battery = 1; }},
        {"pose arrives", [](krnmon::Sample& s) { s.devices[0].pose.valid = true; }},
        {"button 17", [](krnmon::Sample& s) { s.devices[2].buttons[11] = 1; }},
        {"touch 16", [](krnmon::Sample& s) { s.devices[1].touches[0] = 1; }},
        {"axis -0", [](krnmon::Sample& s) { s.devices[1].axes[1].y = -0.0f; }},
        {"name", [](krnmon::Sample& s) { s.devices[2].renderModelName = "x"; }},
    };
    for (const auto& edit : edits) {
        // Each edit starts from a fresh copy, so one field alone can cause the difference.
        krnmon::Sample changed = base;
        edit.second(changed);
        EXPECT_FALSE(krnmon::SameSample(base, changed)) << edit.first;
    }

    krnmon::Sample withPose = base, otherMatrix = base;
    // Both poses are valid, so the matrix is what tells the two samples apart.
    withPose.devices[1].pose.valid = otherMatrix.devices[1].pose.valid = true;
    otherMatrix.devices[1].pose.matrix[7] = 1.5f;
    EXPECT_FALSE(krnmon::SameSample(withPose, otherMatrix));
}

TEST(Model, RateCountsTheLastSecond) {
    krnmon::RateCounter rate;
    EXPECT_EQ(rate.PerSecond(0), 0);
    for (int i = 0; i < 100; ++i) rate.Add(i * 0.01);  // 100 changes in 0.0 .. 0.99 s
    EXPECT_EQ(rate.PerSecond(0.995), 100);
    // The window reaches back to 0.495, which leaves the changes from 0.50 to 0.99. Asking between
    // two steps keeps rounding at the window's edge out of the result.
    EXPECT_EQ(rate.PerSecond(1.495), 50);
    EXPECT_EQ(rate.PerSecond(5), 0);
}

}  // namespace
