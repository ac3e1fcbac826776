/*
 * Checks the JSON the monitor makes of its state, both as a tree from SampleJson and as text from
 * SnapshotText parsed back. Each test starts from FilledSample, where device 0 is written as the
 * headset and devices 1 and 2 as the controllers array. The tests then change single fields, so
 * their expected numbers depend on what that function sets. Going through the text matters where
 * the printed form itself is under test, since the parser throws on output that is not JSON.
 */
#include "snapshot_json.h"

#include "pose_math.h"
#include "pose_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

using nlohmann::json;

// Values differ by device index, so a mix-up of devices shows: device 1 has battery 51, x 0.25 and
// yaw 10.
krnmon::Sample FilledSample() {
    krnmon::Sample s;
    for (int i = 0; i < krnmon::kDeviceCount; ++i) {
        krnmon::DeviceView& d = s.devices[i];
        d.connected = static_cast<std::uint8_t>(i == 2 ? 0 : 1);
        d.degreeOfFreedom = i == 0 ? 6 : 3;
        d.battery = 50.0f + static_cast<float>(i);
        // Device 2 still gets a full matrix below, so the null pose expected of it can only come
        // from this flag.
        d.pose.valid = i != 2;
        d.pose.origin = 1;
        std::array<float, 16> matrix =
            krnpose::PoseMatrix({0.25 * i, 1.5, -0.5}, krnpose::QuatFromEuler({10.0 * i, 5, -5}));
        // The matrix must be in place first: position and orientation are read back from it.
        std::copy(matrix.begin(), matrix.end(), d.pose.matrix);
        d.pose.position = krnmon::PositionOf(d.pose.matrix);
        d.pose.orientation = krnmon::OrientationOf(d.pose.matrix);
    }
    krnmon::DeviceView& c0 = s.devices[1];
    c0.buttons[0] = 1;   // id 0
    c0.buttons[10] = 2;  // id 16, a stored 2
    c0.touches[1] = 1;   // id 17
    c0.axes[0] = {0.5f, -0.25f};
    c0.renderModelName = "korrin_controller_left";
    return s;
}

TEST(SnapshotJson, DevicesCarryStatusPoseAndInputsByInputId) {
    json j = krnmon::SampleJson(FilledSample());
    const json& headset = j.at("headset");
    EXPECT_EQ(headset.at("connected"), 1);
    EXPECT_EQ(headset.at("degreeOfFreedom"), 6);
    EXPECT_EQ(headset.at("battery"), 50.0);
    EXPECT_FALSE(headset.contains("buttons"));
    EXPECT_FALSE(headset.contains("renderModelName"));
    EXPECT_EQ(headset.at("pose").at("origin"), 1);
    EXPECT_NEAR(headset.at("pose").at("position")[1].get<double>(), 1.5, 1e-6);
    EXPECT_EQ(headset.at("pose").at("matrix").size(), 16u);

    ASSERT_EQ(j.at("controllers").size(), 2u);
    const json& c0 = j.at("controllers")[0];
    EXPECT_NEAR(c0.at("pose").at("orientation").at("yaw").get<double>(), 10.0, 1e-3);
    EXPECT_NEAR(c0.at("pose").at("orientation").at("pitch").get<double>(), 5.0, 1e-3);
    EXPECT_NEAR(c0.at("pose").at("orientation").at("roll").get<double>(), -5.0, 1e-3);
    EXPECT_NEAR(c0.at("pose").at("position")[0].get<double>(), 0.25, 1e-6);
    const json& buttons = c0.at("buttons");
    // Twelve slots keyed by input id, not by index: slots 0 to 9 are ids 0 to 9, slots 10 and 11
    // are ids 16 and 17, so there is no key "10".
    EXPECT_EQ(buttons.size(), 12u);
    EXPECT_EQ(buttons.at("0"), 1);
    EXPECT_EQ(buttons.at("9"), 0);
    EXPECT_EQ(buttons.at("16"), 2);
    EXPECT_EQ(buttons.at("17"), 0);
    EXPECT_FALSE(buttons.contains("10"));
    // A braced list of pairs that start with a string becomes a JSON object, a plain list an
    // array. The outer parentheses keep the macro from splitting at the commas.
    EXPECT_EQ(c0.at("touches"), (json{{"16", 0}, {"17", 1}}));
    EXPECT_EQ(c0.at("axes").at("16"), (json{0.5, -0.25}));
    EXPECT_EQ(c0.at("axes").at("17"), (json{0.0, 0.0}));
    EXPECT_EQ(c0.at("renderModelName"), "korrin_controller_left");

    const json& c1 = j.at("controllers")[1];
    EXPECT_EQ(c1.at("connected"), 0);
    EXPECT_TRUE(c1.at("pose").is_null());
}

// A script compares position with the matrix's translation: the same float
// must give the same text, whatever its decimal expansion.
TEST(SnapshotJson, PositionIsTheMatrixTranslationWrittenTheSameWay) {
    const float values[] = {0.1f,
                            -0.3f,
                            1.0f / 3.0f,
                            1.6f,
                            -9.999999f,
                            10.0f,
                            1e-7f,
                            0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            123456.79f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::quiet_NaN()};
    for (float value : values) {
        SCOPED_TRACE(value);
        krnmon::MonitorView view;
        view.sample = FilledSample();
        krnmon::PoseView& pose = view.sample.devices[0].pose;
        pose.matrix[3] = value;
        // The three elements differ in sign or size for most values, so swapped axes would show.
        pose.matrix[7] = -value;
        pose.matrix[11] = value / 2;
        pose.position = krnmon::PositionOf(pose.matrix);
        json j = json::parse(krnmon::SnapshotText(view)).at("headset").at("pose");
        // The translation is the last column of the row-major matrix, one element per row.
        const int translation[] = {3, 7, 11};
        for (int axis = 0; axis < 3; ++axis) {
            const json& position = j.at("position")[axis];
            const json& element = j.at("matrix")[translation[axis]];
            // The texts are compared as well as the values because 0.0 equals -0.0, and 1 equals
            // 1.0, as numbers. NaN arrives as null on both sides, which compares equal.
            EXPECT_EQ(position.dump(), element.dump()) << "axis " << axis;
            EXPECT_EQ(position, element) << "axis " << axis;
        }
    }
}

TEST(SnapshotJson, NonFiniteFloatsAndOddNamesStillMakeValidJson) {
    krnmon::Sample s = FilledSample();
    s.devices[0].battery = std::numeric_limits<float>::quiet_NaN();
    s.devices[1].axes[1] = {std::numeric_limits<float>::infinity(), -0.0f};
    // The literal has 11 characters, so a length of 12 takes in its terminating zero: the name
    // holds invalid UTF-8, a control character and a NUL.
    s.devices[2].renderModelName = std::string("bad\xff\xfe name\x01", 12);
    krnmon::MonitorView view;
    view.sample = s;
    std::string text = krnmon::SnapshotText(view);
    json j = json::parse(text);
    EXPECT_TRUE(j.at("headset").at("battery").is_null());
    EXPECT_TRUE(j.at("controllers")[0].at("axes").at("17")[0].is_null());
    // Only the plain start is fixed; how the bad bytes are replaced is left open.
    EXPECT_EQ(j.at("controllers")[1].at("renderModelName").get<std::string>().substr(0, 3), "bad");
}

TEST(SnapshotJson, SnapshotHasTheSessionFieldsEventsAndTexts) {
    krnmon::MonitorView view;
    view.target = "network 127.0.0.1";
    view.origin = 1;
    view.uptime = 2.5;
    view.samples = 300;
    view.changes = 120;
    view.changesPerSecond = 150.04;
    view.sample = FilledSample();
    krnmon::EventEntry e;
    e.time = 1.25;
    e.type = -3;
    for (int i = 0; i < 28; ++i) e.payload[i] = static_cast<std::uint8_t>(i * 9);
    view.AddEvent(e);
    view.AddText({0.5, "Pose origin is changing!"});
    std::string text = krnmon::SnapshotText(view);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    json j = json::parse(text);
    EXPECT_EQ(j.at("target"), "network 127.0.0.1");
    EXPECT_EQ(j.at("origin"), 1);
    EXPECT_EQ(j.at("changes"), 120);
    // The rate is rounded before it is written: an unrounded 150.04 would miss this tolerance.
    EXPECT_NEAR(j.at("changesPerSecond").get<double>(), 150.0, 1e-9);
    ASSERT_EQ(j.at("events").size(), 1u);
    EXPECT_EQ(j.at("events")[0].at("type"), -3);
    // Two lower-case hex digits per byte, in order: 9 is "09", 18 is "12", and the last, 27 * 9 =
    // 243, is "f3".
    EXPECT_EQ(j.at("events")[0].at("payload"), "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3");
    EXPECT_EQ(j.at("eventsTotal"), 1);
    EXPECT_EQ(j.at("texts"), (json{"Pose origin is changing!"}));
    EXPECT_TRUE(j.contains("headset"));
}

}  // namespace
