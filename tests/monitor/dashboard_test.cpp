/*
 * Renders dashboard frames from hand-made views and checks the text that comes out. The tests
 * start from View(), a complete view with three connected devices, change what they are about and
 * call RenderDashboard. Most then split the frame with Lines and pick a row with LineAfter,
 * because the same row names occur in more than one table. The input grid is checked by column,
 * using the header's word ends from WordEnds. Nothing is written to a terminal: its width, height
 * and escape handling are set through RenderOptions.
 */
#include "dashboard.h"

#include "pose_math.h"
#include "pose_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

namespace {

// A final line end adds no empty entry, so the size of the result is the number of rows in the
// frame.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first line that starts with `prefix` after the line that starts with
// `after`.
std::string LineAfter(const std::vector<std::string>& lines, const std::string& after, const std::string& prefix) {
    // Rows are told apart by the heading above them: "controller 0" stands under DEVICE and again
    // under INPUTS. With no match the result is empty, which makes a later search for a text in it
    // fail.
    bool seen = false;
    for (const std::string& line : lines) {
        if (line.rfind(after, 0) == 0)
            seen = true;
        else if (seen && line.rfind(prefix, 0) == 0)
            return line;
    }
    return "";
}

// Each device gets the same pose, six degrees of freedom and 87.5% battery, so a test has to set
// just what it wants to differ.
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
        std::array<float, 16> matrix =
            krnpose::PoseMatrix({0.125, 1.625, -0.375}, krnpose::QuatFromEuler({-30, 12.5, 0}));
        std::copy(matrix.begin(), matrix.end(), d.pose.matrix);
        // Position and orientation are derived from the matrix, as the view's own functions do it,
        // so the three agree. Here that gives +0.125, +1.625, -0.375 and the angles -30.0 and
        // +12.5.
        d.pose.position = krnmon::PositionOf(d.pose.matrix);
        d.pose.orientation = krnmon::OrientationOf(d.pose.matrix);
    }
    view.sample.devices[1].renderModelName = "model_left";
    view.sample.devices[2].renderModelName = "model_right";
    return view;
}

// Sample device 0 is the headset; devices 1 and 2 appear as controller 0 and controller 1. The
// changes to device 2 therefore have to show up in the row "controller 1".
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
    std::string right = LineAfter(lines, "DEVICE", "controller 1");
    // The spaces around "no" and "3" make them match as whole cells and not as part of another
    // word or number.
    EXPECT_NE(right.find(" no "), std::string::npos) << right;
    EXPECT_NE(right.find("   3 "), std::string::npos) << right;
    std::string models = LineAfter(lines, "DEVICE", "MODELS");
    EXPECT_NE(models.find("0: model_left"), std::string::npos) << models;
    EXPECT_NE(models.find("1: model_right"), std::string::npos) << models;
}

TEST(Dashboard, PoseNotYetDeliveredForTheOriginIsSaidSo) {
    krnmon::MonitorView view = View();
    // Both are needed: the view asks for origin 1 while the headset's pose is marked invalid, and
    // the row then names the origin it waits for.
    view.origin = 1;
    view.sample.devices[0].pose.valid = false;
    std::string headset = LineAfter(Lines(krnmon::RenderDashboard(view, {false})), "DEVICE", "headset");
    EXPECT_NE(headset.find("waiting for a pose of origin 1"), std::string::npos) << headset;
}

// The column of each header word's last character.
std::vector<std::size_t> WordEnds(const std::string& line) {
    // A word ends at a character followed by a space or by the end of the line: "AB  C" gives 1
    // and 4.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] != ' ' && (i + 1 == line.size() || line[i + 1] == ' ')) ends.push_back(i);
    return ends;
}

// Values are right-aligned under their headings, so a mark belongs to an input when it stands in
// the column of the heading's last character.
TEST(Dashboard, InputGridMarksEachSlotUnderItsInputId) {
    krnmon::MonitorView view = View();
    // Controller 0: button 0, button 16 and touch 17; controller 1: button 9
    // and button 17.
    view.sample.devices[1].buttons[0] = 1;
    // Slots are not ids: button slots 0-9 hold ids 0-9, while slots 10 and 11 hold ids 16 and 17.
    // Touch and axis slots 0 and 1 stand for 16 and 17 too.
    view.sample.devices[1].buttons[10] = 1;
    view.sample.devices[1].touches[1] = 1;
    view.sample.devices[1].axes[0] = {0.5f, -0.75f};
    // A value other than 1 still has to give a mark, so the grid tests for nonzero.
    view.sample.devices[2].buttons[9] = 7;
    view.sample.devices[2].buttons[11] = 1;
    view.sample.devices[2].axes[1] = {-1.0f, 0.25f};
    std::vector<std::string> lines = Lines(krnmon::RenderDashboard(view, {false}));
    std::string header = LineAfter(lines, "DEVICE", "INPUTS");
    // INPUTS, the button ids 0-9 16 17, the touch ids 16 17, then x y x y.
    std::vector<std::size_t> ends = WordEnds(header);
    // 1 for INPUTS, 12 buttons, 2 touches and 4 axis values make 19. So ends[1] to ends[12] are
    // buttons, ends[13] and ends[14] touches, ends[15] to ends[18] axes. The indexes below rely on
    // this, hence ASSERT.
    ASSERT_EQ(ends.size(), 19u) << header;
    std::string c0 = LineAfter(lines, "INPUTS", "controller 0");
    std::string c1 = LineAfter(lines, "INPUTS", "controller 1");
    // A row shorter than the column gives '?', which is neither '#' nor '.', so it fails the
    // comparison instead of reading past the end.
    auto mark = [](const std::string& line, std::size_t at) { return at < line.size() ? line[at] : '?'; };
    const char c0Buttons[] = "#.........#.";
    const char c1Buttons[] = ".........#.#";
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(mark(c0, ends[1 + i]), c0Buttons[i]) << "controller 0 slot " << i << "\n" << header << "\n" << c0;
        EXPECT_EQ(mark(c1, ends[1 + i]), c1Buttons[i]) << "controller 1 slot " << i << "\n" << header << "\n" << c1;
    }
    EXPECT_EQ(mark(c0, ends[13]), '.') << header << "\n" << c0;
    EXPECT_EQ(mark(c0, ends[14]), '#') << header << "\n" << c0;
    // Each axis value ends under its x or y.
    auto valueAt = [](const std::string& line, std::size_t end) { return line.substr(end - 4, 5); };
    // A value has five characters, such as "+0.50", so it starts four columns before its heading's
    // end.
    EXPECT_EQ(valueAt(c0, ends[15]), "+0.50") << header << "\n" << c0;
    EXPECT_EQ(valueAt(c0, ends[16]), "-0.75") << header << "\n" << c0;
    EXPECT_EQ(valueAt(c1, ends[17]), "-1.00") << header << "\n" << c1;
    EXPECT_EQ(valueAt(c1, ends[18]), "+0.25") << header << "\n" << c1;
}

// Of twelve events the last five stay visible, types 107 to 111, and of twelve texts the last
// three, 9 to 11. The totals still count all twelve.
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
    EXPECT_EQ(frame.find("type    106"), std::string::npos) << "older than the shown ones";
    std::size_t first = frame.find("type    107"), last = frame.find("type    111");
    ASSERT_NE(first, std::string::npos) << frame;
    ASSERT_NE(last, std::string::npos) << frame;
    EXPECT_LT(first, last);
    // The payload is shown in hex, four bytes to a group: the first byte is 0xab and the ones
    // after it are zero.
    EXPECT_NE(frame.find("ab000000 00000000"), std::string::npos);
    // The line end in the search keeps a short number from matching the start of a longer one, as
    // "text 1" would in "text 10".
    EXPECT_EQ(frame.find("text 8\n"), std::string::npos);
    EXPECT_NE(frame.find("text 9\n"), std::string::npos);
    EXPECT_NE(frame.find("text 11\n"), std::string::npos);
    EXPECT_LT(frame.find("text 9\n"), frame.find("text 11\n"));
}

TEST(Dashboard, FitsTheTerminalWithoutWrappingOrScrolling) {
    krnmon::MonitorView view = View();
    view.sample.devices[2].renderModelName = std::string(32, 'n');
    for (int i = 0; i < 8; ++i) view.AddEvent({1.0 * i, i, {}});
    // The frame's own layout fits 80 x 24.
    std::vector<std::string> full = Lines(krnmon::RenderDashboard(view, {false}));
    // One row and one column less than the terminal has: the line end after a 24th row would
    // scroll, and a character in the 80th column can wrap. MODELS is exempt below because its
    // length depends on the model names.
    EXPECT_LE(full.size(), 23u);
    for (const std::string& line : full) {
        if (line.rfind("MODELS", 0) != 0) {
            EXPECT_LE(line.size(), 79u) << line;
        }
    }

    krnmon::RenderOptions small;
    small.ansi = false;
    small.columns = 40;
    small.rows = 10;
    std::vector<std::string> cut = Lines(krnmon::RenderDashboard(view, small));
    // With a 40 x 10 terminal the frame is cut to 9 rows of at most 39 characters.
    EXPECT_EQ(cut.size(), 9u);
    for (const std::string& line : cut) EXPECT_LE(line.size(), 39u) << line;

    small.ansi = true;
    std::string ansi = krnmon::RenderDashboard(view, small);
    // The line ends are counted here, not the line widths, because escapes lengthen a string
    // without taking up columns on an ordinary terminal.
    EXPECT_EQ(std::count(ansi.begin(), ansi.end(), '\n'), 9);
}

// This is for a terminal that counts escape bytes as columns. So size(), which includes the
// escapes, is the right measure, and all twelve buttons are pressed to get many highlights into
// one row.
TEST(Dashboard, WhereEscapesTakeColumnsTheyCountTowardsTheWidth) {
    krnmon::MonitorView view = View();
    for (std::size_t i = 0; i < krnmon::kButtonCount; ++i) view.sample.devices[1].buttons[i] = 1;
    krnmon::RenderOptions options;
    options.columns = 80;
    options.rows = 24;
    options.escapesTakeColumns = true;
    std::string frame = krnmon::RenderDashboard(view, options);
    std::vector<std::string> lines = Lines(frame);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 23);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
    // The visible text is still there, only cut shorter.
    EXPECT_NE(frame.find("DEVICE"), std::string::npos);
    EXPECT_NE(frame.find("controller 1"), std::string::npos);
}

// Losing the highlight is preferred to losing text: the row has to match the plain frame's row
// exactly at each width, and the highlights stay when they fit as well.
TEST(Dashboard, WhereEscapesTakeColumnsARowThatWouldBeCutLosesItsHighlightsInstead) {
    krnmon::MonitorView view = View();
    for (std::size_t i = 0; i < krnmon::kButtonCount; ++i) view.sample.devices[1].buttons[i] = 1;
    view.sample.devices[1].touches[1] = 1;
    std::string plainRow = LineAfter(Lines(krnmon::RenderDashboard(view, {false})), "INPUTS", "controller 0");
    ASSERT_FALSE(plainRow.empty());
    const std::string highlight = "\x1b[7m";
    // 12 buttons and 1 touch give 13 highlights of 8 bytes each, 104 in all. That is too much for
    // 100 and 120 columns, but fits into 200.
    for (int columns : {100, 120, 200}) {
        krnmon::RenderOptions options;
        options.columns = columns;
        options.escapesTakeColumns = true;
        std::vector<std::string> lines = Lines(krnmon::RenderDashboard(view, options));
        std::string row;
        // The DEVICE table also has a row for controller 0; the '#' marks pick out the one in the
        // input grid.
        for (const std::string& line : lines)
            if (line.find("controller 0") != std::string::npos && line.find('#') != std::string::npos) row = line;
        ASSERT_FALSE(row.empty()) << columns;
        EXPECT_LE(row.size(), static_cast<std::size_t>(columns - 1)) << columns;
        // Every character of the row is there, to its last one.
        std::string visible;
        // Takes the escapes out again. A highlight sequence is skipped up to its 'm'. The clearing
        // sequence ESC [ K has no 'm', so it is recognised first and skipped by its three
        // characters; the loop's ++i takes the last step in both cases.
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (row[i] == '\x1b')
                i = row.find('m', i) != std::string::npos && row.compare(i, 3, "\x1b[K") != 0 ? row.find('m', i)
                                                                                              : i + 2;
            else
                visible += row[i];
        }
        EXPECT_EQ(visible, plainRow) << columns;
        // 13 highlights cost 104 columns more: only the widest keeps them.
        EXPECT_EQ(row.find(highlight) != std::string::npos, columns == 200) << columns;
    }
}

// {false} sets `ansi` alone, so the first frame uses the default for `quitHint`, which shows the
// hint. Turning it off must not take away the rest of the frame.
TEST(Dashboard, OnlyTheRunningDashboardSaysHowToQuit) {
    krnmon::MonitorView view = View();
    EXPECT_NE(krnmon::RenderDashboard(view, {false}).find("Ctrl+C quits"), std::string::npos);
    krnmon::RenderOptions once;
    once.ansi = false;
    once.quitHint = false;
    std::string frame = krnmon::RenderDashboard(view, once);
    EXPECT_EQ(frame.find("Ctrl+C"), std::string::npos) << frame;
    EXPECT_NE(frame.find("DEVICE"), std::string::npos);
}

TEST(Dashboard, ARepeatedTextShowsOnceWithItsCount) {
    krnmon::MonitorView view = View();
    // The times differ and the text does not, so entries are merged by text.
    for (int i = 0; i < 170; ++i) view.AddText({0.006 * i, "send failed with error: 10061, skip this transmit"});
    std::string frame = krnmon::RenderDashboard(view, {false});
    EXPECT_NE(frame.find("LIBRARY TEXTS (170 so far"), std::string::npos) << frame;
    EXPECT_NE(frame.find("170x send failed with error: 10061"), std::string::npos) << frame;
    // The first and the last occurrence are the same one, so the text stands in the frame exactly
    // once.
    EXPECT_EQ(frame.find("send failed"), frame.rfind("send failed")) << frame;
}

TEST(Dashboard, AnsiFrameRedrawsInPlaceAndPlainFrameHasNoEscapes) {
    krnmon::MonitorView view = View();
    view.sample.devices[1].buttons[3] = 1;
    std::string ansi = krnmon::RenderDashboard(view, {true});
    // ESC [ H moves the cursor to the top left, so a new frame is drawn over the old one instead
    // of below it.
    EXPECT_EQ(ansi.rfind("\x1b[H", 0), 0u);
    // It ends with its line end (the last line clears what is below), so
    // that nothing of this frame counts towards the next one's first line.
    EXPECT_EQ(ansi.substr(ansi.size() - 4), "\x1b[J\n");
    // ESC [ K clears the rest of a row; without it the end of a longer row from the frame before
    // would stay visible.
    EXPECT_NE(ansi.find("\x1b[K\n"), std::string::npos);
    std::string plain = krnmon::RenderDashboard(view, {false});
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // Escapes add no rows of their own.
    EXPECT_EQ(std::count(ansi.begin(), ansi.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
}

// Model names and texts come from outside the monitor, and a raw escape in them would act on the
// terminal. The control byte is replaced by '?', while the printable "[2J" after it stays as text.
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
    // -0.0001 rounds to zero at two decimals and must not appear as "-0.00"; an infinite value is
    // written as "-inf".
    view.sample.devices[1].axes[1] = {-std::numeric_limits<float>::infinity(), -0.0001f};
    std::vector<std::string> lines = Lines(krnmon::RenderDashboard(view, {false}));
    std::string headset = LineAfter(lines, "DEVICE", "headset");
    EXPECT_NE(headset.find("   2 "), std::string::npos) << "a stored 2 is shown as it is: " << headset;
    // A battery level that is not a number is shown as "?".
    EXPECT_NE(headset.find("?"), std::string::npos) << headset;
    std::string c0 = LineAfter(lines, "INPUTS", "controller 0");
    EXPECT_NE(c0.find("-inf"), std::string::npos) << c0;
    EXPECT_EQ(c0.find("-0.00"), std::string::npos) << c0;
}

}  // namespace
