#include "dashboard.h"

#include "pose_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first line that starts with `prefix` after the line that starts with
// `after`.
std::string LineAfter(const std::vector<std::string>& lines, const std::string& after, const std::string& prefix) {
    bool seen = false;
    for (const std::string& line : lines) {
        if (line.rfind(after, 0) == 0) seen = true;
        else if (seen && line.rfind(prefix, 0) == 0) return line;
    }
    return "";
}

krnmon::MonitorView View() {
    krnmon::MonitorView view;
    view.target = "network 10.1.2.3";
    view.origin = 0;
    view.changesPerSecond = 150;
    view.changes = 999;
    for (int i = 0; i < krnmon::kDeviceCount; ++i) {
        krnmon::DeviceView& d = view.sample.devices[i];
        d.connected = 1;
        d.degreeOfFreedom = 6;
        d.battery = 87.5f;
        d.pose.valid = true;
        krnmon::MakePoseMatrix({0.125, 1.625, -0.375}, {-30, 12.5, 0}, d.pose.matrix);
        d.pose.position = krnmon::PositionOf(d.pose.matrix);
        d.pose.orientation = krnmon::OrientationOf(d.pose.matrix);
    }
    view.sample.devices[1].renderModelName = "model_left";
    view.sample.devices[2].renderModelName = "model_right";
    return view;
}

TEST(Dashboard, ShowsStatusPoseAndModelOfEachDevice) {
    krnmon::MonitorView view = View();
    view.sample.devices[2].connected = 0;
    view.sample.devices[2].degreeOfFreedom = 3;
    std::vector<std::string> lines = Lines(krnmon::RenderDashboard(view, {false}));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("network 10.1.2.3"), std::string::npos);
    EXPECT_NE(lines[0].find("state changes 150/s (999)"), std::string::npos);

    std::string headset = LineAfter(lines, "DEVICE", "headset");
    for (const char* part : {"yes", "6", "87.5%", "+0.125", "+1.625", "-0.375", "-30.0", "+12.5"})
        EXPECT_NE(headset.find(part), std::string::npos) << part << " in " << headset;
    EXPECT_EQ(headset.find("model_"), std::string::npos);
    std::string right = LineAfter(lines, "DEVICE", "controller 1");
    EXPECT_NE(right.find(" no "), std::string::npos) << right;
    EXPECT_NE(right.find("model_right"), std::string::npos) << right;
    EXPECT_NE(LineAfter(lines, "DEVICE", "controller 0").find("model_left"), std::string::npos);
}

TEST(Dashboard, PoseNotYetDeliveredForTheOriginIsSaidSo) {
    krnmon::MonitorView view = View();
    view.origin = 1;
    view.sample.devices[0].pose.valid = false;
    std::string headset = LineAfter(Lines(krnmon::RenderDashboard(view, {false})), "DEVICE", "headset");
    EXPECT_NE(headset.find("waiting for a pose of origin 1"), std::string::npos) << headset;
}

TEST(Dashboard, InputGridMarksEachSlotUnderItsInputId) {
    krnmon::MonitorView view = View();
    // Controller 0: button 0, button 16 and touch 17; controller 1: button 9
    // and button 17.
    view.sample.devices[1].buttons[0] = 1;
    view.sample.devices[1].buttons[10] = 1;
    view.sample.devices[1].touches[1] = 1;
    view.sample.devices[1].axes[0] = {0.5f, -0.75f};
    view.sample.devices[2].buttons[9] = 7;
    view.sample.devices[2].buttons[11] = 1;
    std::vector<std::string> lines = Lines(krnmon::RenderDashboard(view, {false}));
    std::string header = LineAfter(lines, "DEVICE", "INPUTS");
    ASSERT_FALSE(header.empty());
    std::string c0 = LineAfter(lines, "INPUTS", "controller 0");
    std::string c1 = LineAfter(lines, "INPUTS", "controller 1");
    std::size_t buttons = header.find("buttons");
    std::size_t touch = header.find("touch");
    ASSERT_NE(buttons, std::string::npos);
    ASSERT_NE(touch, std::string::npos);
    // The column of an id's last digit in the header, within a section.
    auto column = [&](const std::string& id, std::size_t from) {
        std::size_t at = header.find(" " + id + " ", from);
        if (at == std::string::npos) at = header.find(" " + id, from);
        return at + id.size();
    };
    auto mark = [](const std::string& line, std::size_t at) { return at < line.size() ? line[at] : '?'; };
    const std::string ids[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "16", "17"};
    const char c0Expected[] = {'#', '.', '.', '.', '.', '.', '.', '.', '.', '.', '#', '.'};
    const char c1Expected[] = {'.', '.', '.', '.', '.', '.', '.', '.', '.', '#', '.', '#'};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(mark(c0, column(ids[i], buttons)), c0Expected[i]) << "controller 0 button " << ids[i] << "\n" << header << "\n" << c0;
        EXPECT_EQ(mark(c1, column(ids[i], buttons)), c1Expected[i]) << "controller 1 button " << ids[i] << "\n" << header << "\n" << c1;
    }
    EXPECT_EQ(mark(c0, column("16", touch)), '.') << header << "\n" << c0;
    EXPECT_EQ(mark(c0, column("17", touch)), '#') << header << "\n" << c0;
    EXPECT_NE(c0.find("+0.50  -0.75"), std::string::npos) << c0;
}

TEST(Dashboard, ShowsTheLatestEventsAndTextsNewestLast) {
    krnmon::MonitorView view = View();
    for (int i = 0; i < 12; ++i) {
        krnmon::EventEntry e;
        e.time = i;
        e.type = 100 + i;
        e.payload[0] = 0xab;
        view.AddEvent(e);
        view.AddText({static_cast<double>(i), "text " + std::to_string(i)});
    }
    std::string frame = krnmon::RenderDashboard(view, {false});
    EXPECT_NE(frame.find("EVENTS (12 so far"), std::string::npos);
    EXPECT_EQ(frame.find("type    103"), std::string::npos) << "older than the kept ones";
    std::size_t first = frame.find("type    104"), last = frame.find("type    111");
    ASSERT_NE(first, std::string::npos) << frame;
    ASSERT_NE(last, std::string::npos) << frame;
    EXPECT_LT(first, last);
    EXPECT_NE(frame.find("ab000000 00000000"), std::string::npos);
    EXPECT_EQ(frame.find("text 5\n"), std::string::npos);
    EXPECT_NE(frame.find("text 6\n"), std::string::npos);
    EXPECT_NE(frame.find("text 11\n"), std::string::npos);
}

TEST(Dashboard, AnsiFrameRedrawsInPlaceAndPlainFrameHasNoEscapes) {
    krnmon::MonitorView view = View();
    view.sample.devices[1].buttons[3] = 1;
    std::string ansi = krnmon::RenderDashboard(view, {true});
    EXPECT_EQ(ansi.rfind("\x1b[H", 0), 0u);
    EXPECT_EQ(ansi.substr(ansi.size() - 3), "\x1b[J");
    EXPECT_NE(ansi.find("\x1b[K\n"), std::string::npos);
    std::string plain = krnmon::RenderDashboard(view, {false});
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // Escapes add no rows of their own.
    EXPECT_EQ(std::count(ansi.begin(), ansi.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
}

TEST(Dashboard, DeviceTextCannotInjectControlCharacters) {
    krnmon::MonitorView view = View();
    view.sample.devices[1].renderModelName = "evil\x1b[2Jname";
    view.AddText({0, "text\x07with bell"});
    std::string plain = krnmon::RenderDashboard(view, {false});
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.find('\x07'), std::string::npos);
    EXPECT_NE(plain.find("evil?[2Jname"), std::string::npos);
}

TEST(Dashboard, OddValuesStayReadable) {
    krnmon::MonitorView view = View();
    view.sample.devices[0].battery = std::numeric_limits<float>::quiet_NaN();
    view.sample.devices[0].connected = 2;
    view.sample.devices[1].axes[1] = {-std::numeric_limits<float>::infinity(), -0.0001f};
    std::vector<std::string> lines = Lines(krnmon::RenderDashboard(view, {false}));
    std::string headset = LineAfter(lines, "DEVICE", "headset");
    EXPECT_NE(headset.find("   2 "), std::string::npos) << "a stored 2 is shown as it is: " << headset;
    EXPECT_NE(headset.find("?"), std::string::npos) << headset;
    std::string c0 = LineAfter(lines, "INPUTS", "controller 0");
    EXPECT_NE(c0.find("-inf"), std::string::npos) << c0;
    EXPECT_EQ(c0.find("-0.00"), std::string::npos) << c0;
}

}  // namespace
