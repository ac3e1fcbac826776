// The real korrin-monitor, run as a process against a test server.
#include "Korrin_Simulator.h"

#include "child_process.h"
#include "fake_adb.h"
#include "pose_math.h"
#include "recording.h"
#include "states.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using nlohmann::json;

std::string Monitor() { return krntest::OwnDirectory() + "/korrin-monitor" + krntest::ExecutableSuffix(); }

// These are EXPECTs, so the result is returned even after a failure. The exit code is left to the
// caller, since some tests want a failing one; the timeout ends a monitor that hangs.
krntest::ChildResult RunMonitor(const std::vector<std::string>& arguments, int timeoutMs = 60000) {
    krntest::ChildResult r = krntest::RunChild(Monitor(), arguments, timeoutMs);
    EXPECT_TRUE(r.started) << Monitor();
    EXPECT_FALSE(r.timedOut);
    return r;
}

// The angles are yaw, pitch and roll in degrees. The monitor receives just the matrix and has to
// work the angles out again.
void SetPose(PoseRecord& pose, const krnpose::Vec3& p, const krnpose::Euler& o, std::int32_t origin) {
    std::array<float, 16> matrix = krnpose::PoseMatrix(p, krnpose::QuatFromEuler(o));
    std::copy(matrix.begin(), matrix.end(), pose.poseMatrix);
    pose.originModel = origin;
}

// A fixed state with a distinct value in every field the monitor shows.
SimulatorState FixedState(std::int32_t origin) {
    // MakeState fills the whole state first; the fields that the tests compare are then
    // overwritten with known values.
    SimulatorState s = krntest::MakeState(11, origin);
    SetPose(s.poses[0], {0.0, 1.6, 0.0}, {15, -10, 0}, origin);
    SetPose(s.poses[1], {-0.2, 1.2, -0.3}, {-45, 0, 20}, origin);
    SetPose(s.poses[2], {0.2, 1.1, -0.35}, {90, 30, 0}, origin);
    // 87.5, 64 and 12.5 are exact in a float, so the tests can compare battery levels for
    // equality.
    s.headset = {1, {}, 6, 87.5f};
    s.controllers[0].status = {1, {}, 6, 64.0f};
    s.controllers[1].status = {0, {}, 3, 12.5f};
    // One byte for each of the 12 button slots: ids 0-9, then 16 and 17. Clearing them removes
    // what MakeState put there.
    std::memset(s.controllers[0].pressed, 0, 12);
    std::memset(s.controllers[1].pressed, 0, 12);
    s.controllers[0].pressed[0] = 1;
    s.controllers[0].pressed[10] = 1;  // id 16
    s.controllers[1].pressed[11] = 2;  // id 17, a stored 2
    s.controllers[0].touched[0] = 0;
    s.controllers[0].touched[1] = 1;
    s.controllers[1].touched[0] = 1;
    s.controllers[1].touched[1] = 0;
    s.controllers[0].axes[0] = {0.5f, -0.25f};
    s.controllers[0].axes[1] = {0.0f, 0.0f};
    s.controllers[1].axes[0] = {0.0f, 0.0f};
    s.controllers[1].axes[1] = {-1.0f, 1.0f};
    return s;
}

TEST(MonitorProcess, OnceJsonShowsTheFixedState) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    const SimulatorState fixed = FixedState(0);
    // The first reply also flags one event.
    server.SetReplyMaker([fixed](const SyncRequest&, std::uint64_t exchange) {
        // Exchange numbers start at 0, so the event is flagged in one reply alone, and the output
        // must list exactly one.
        return exchange == 0 ? krntest::WithEvent(fixed, 42, 0x5a) : fixed;
    });

    krntest::ChildResult r = RunMonitor({"--address", server.Address(), "--once", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);

    EXPECT_EQ(j.at("target"), "network " + server.Address());
    EXPECT_EQ(j.at("origin"), 0);
    const json& headset = j.at("headset");
    EXPECT_EQ(headset.at("connected"), 1);
    EXPECT_EQ(headset.at("degreeOfFreedom"), 6);
    EXPECT_EQ(headset.at("battery"), 87.5);
    // 1.6 has no exact float value, and the angles below are recomputed from a float matrix, so
    // these are compared with a tolerance.
    EXPECT_NEAR(headset.at("pose").at("position")[1].get<double>(), 1.6, 1e-5);
    EXPECT_NEAR(headset.at("pose").at("orientation").at("yaw").get<double>(), 15, 0.01);
    EXPECT_NEAR(headset.at("pose").at("orientation").at("pitch").get<double>(), -10, 0.01);

    const json& c0 = j.at("controllers")[0];
    EXPECT_EQ(c0.at("battery"), 64.0);
    EXPECT_NEAR(c0.at("pose").at("position")[2].get<double>(), -0.3, 1e-5);
    EXPECT_NEAR(c0.at("pose").at("orientation").at("yaw").get<double>(), -45, 0.01);
    EXPECT_NEAR(c0.at("pose").at("orientation").at("roll").get<double>(), 20, 0.01);
    // Comparing the whole object also catches a missing or an extra key. The keys are input ids,
    // so slots 10 and 11 appear as "16" and "17".
    EXPECT_EQ(c0.at("buttons"), (json{{"0", 1},
                                      {"1", 0},
                                      {"2", 0},
                                      {"3", 0},
                                      {"4", 0},
                                      {"5", 0},
                                      {"6", 0},
                                      {"7", 0},
                                      {"8", 0},
                                      {"9", 0},
                                      {"16", 1},
                                      {"17", 0}}));
    EXPECT_EQ(c0.at("touches"), (json{{"16", 0}, {"17", 1}}));
    EXPECT_EQ(c0.at("axes"), (json{{"16", {0.5, -0.25}}, {"17", {0.0, 0.0}}}));
    EXPECT_EQ(c0.at("renderModelName"), "left_controller");

    const json& c1 = j.at("controllers")[1];
    EXPECT_EQ(c1.at("connected"), 0);
    EXPECT_EQ(c1.at("degreeOfFreedom"), 3);
    // The stored 2 is reported as it is, not reduced to 1.
    EXPECT_EQ(c1.at("buttons").at("17"), 2);
    EXPECT_EQ(c1.at("touches").at("16"), 1);
    EXPECT_EQ(c1.at("axes").at("17"), (json{-1.0, 1.0}));
    EXPECT_NEAR(c1.at("pose").at("orientation").at("pitch").get<double>(), 30, 0.01);
    EXPECT_EQ(c1.at("renderModelName"), "right_controller");

    ASSERT_EQ(j.at("events").size(), 1u) << j.at("events");
    EXPECT_EQ(j.at("events")[0].at("type"), 42);
    std::string payload;
    // The payload has 28 bytes of 0x5a, which makes 56 hex digits.
    for (int i = 0; i < 28; ++i) payload += "5a";
    EXPECT_EQ(j.at("events")[0].at("payload"), payload);
    EXPECT_NE(j.at("texts").dump().find("new event happen! type = 42"), std::string::npos) << j.at("texts");
}

// With --once the monitor must not print before poses of the requested origin have arrived,
// although replies to earlier requests may still carry another origin.
TEST(MonitorProcess, OnceWaitsForThePosesOfANewOrigin) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    // Like a device: every pose carries the origin the request asked for.
    server.SetReplyMaker([](const SyncRequest& request, std::uint64_t) { return FixedState(request.originModel); });

    krntest::ChildResult r = RunMonitor({"--address", server.Address(), "--once", "--json", "--origin", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j.at("origin"), 1);
    // A pose that has not arrived is null in the JSON, and reading "origin" from it would throw,
    // so the test stops here first.
    ASSERT_FALSE(j.at("headset").at("pose").is_null()) << r.out;
    EXPECT_EQ(j.at("headset").at("pose").at("origin"), 1);
    EXPECT_EQ(j.at("controllers")[1].at("pose").at("origin"), 1);
    EXPECT_NE(j.at("texts").dump().find("Pose origin is changing!"), std::string::npos);
    bool asked = false;
    // The server's own record shows that origin 1 was really requested, not just written into the
    // output.
    for (const SyncRequest& request : server.Requests()) asked = asked || request.originModel == 1;
    EXPECT_TRUE(asked);
}

// The child's output goes to a file or pipe, not to a terminal, so the frame has to come without
// escapes.
TEST(MonitorProcess, OncePlainPrintsOneFrameWithoutEscapes) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(FixedState(0));
    krntest::ChildResult r = RunMonitor({"--address", server.Address(), "--once"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.out.find("left_controller"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("87.5%"), std::string::npos) << r.out;
}

struct StartupFailure {
    std::vector<std::string> arguments;
    int exitCode;
    std::string explanation;
};

// The exit code is the library's start-up result, and the error text repeats that number and
// explains it in words.
TEST(MonitorProcess, StartupFailuresAreExplainedAndEndTheProgram) {
    // Nothing listens at this address: connections are refused.
    krntest::TestServer idle;
    ASSERT_TRUE(idle.StartOnOwnLoopback());
    std::string silent = idle.Address();
    // Starting and stopping a server yields a loopback address on which nothing listens any more.
    idle.Stop();
    const StartupFailure cases[] = {
        {{"--address", "300.1.2.3"}, 5, "\"300.1.2.3\" is not an IPv4 address"},
        {{"--address", ""}, 5, "is not an IPv4 address"},
        {{"--address", silent}, 4, "no reply from " + silent + " port 8000"},
    };
    for (const StartupFailure& c : cases) {
        krntest::ChildResult r = RunMonitor(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments.back() << "\n" << r.err;
        EXPECT_NE(r.err.find("start-up failed with result " + std::to_string(c.exitCode)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.explanation), std::string::npos) << r.err;
        // Failures are told on standard error; standard output stays empty, so a program reading
        // it gets no half-made frame.
        EXPECT_EQ(r.out, "");
        // The library's failure of each cycle (about 170 before start-up
        // gives up) is one counted line, so the explanation stays in sight.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    }
}

TEST(MonitorProcess, UsbWithoutADeviceIsResultThree) {
    krntest::FakeAdb adb;
    // The bridge's answers have to be in place before the monitor starts: a list without a device,
    // plus the daemon's messages on standard error.
    adb.SetDeviceList(krntest::kRealAdbNoDeviceStdout, krntest::kRealAdbDaemonStderr);
    krntest::ChildResult r = RunMonitor({"--usb", "--once", "--json"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("no device in the debug bridge's list: is the headset plugged in and authorised?"),
              std::string::npos)
        << r.err;
    // The one call is "devices": with an empty list the monitor gives up and runs no further
    // bridge command.
    EXPECT_EQ(adb.Calls(), (std::vector<std::string>{"devices"}));
}

TEST(MonitorProcess, BadCommandLinesAreRefusedBeforeAnySession) {
    const std::vector<std::vector<std::string>> cases = {
        {},                                    // neither --usb nor --address
        {"--usb", "--address", "127.0.0.1"},   // both
        {"--address", "127.0.0.1", "--json"},  // --json without --once
        {"--address", "127.0.0.1", "--duration", "-1"},
        {"--address", "127.0.0.1", "--origin", "one"},
    };
    for (const auto& arguments : cases) {
        krntest::ChildResult r = RunMonitor(arguments);
        // The command-line library's parse errors have exit codes from 100 up, which keeps them
        // apart from start-up results such as 3, 4 and 5. The missing "start-up failed" shows that
        // no session was attempted.
        EXPECT_GE(r.exitCode, 100) << testing::PrintToString(arguments) << "\n" << r.err;
        EXPECT_EQ(r.err.find("start-up failed"), std::string::npos) << r.err;
    }
}

TEST(MonitorProcess, RecordWritesEveryChangeAndEventAsJsonLines) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    // Every reply differs; every tenth flags an event.
    server.SetReplyMaker([](const SyncRequest&, std::uint64_t exchange) {
        SimulatorState s = FixedState(0);
        // The level falls with each exchange, 99.9 at exchange 10 and 99.8 at exchange 20, so no
        // two replies are alike and their order can be checked later.
        s.headset.batteryPercentage = 100.0f - static_cast<float>(exchange) * 0.01f;
        // The event's type is the exchange number, so it is a multiple of 10, starting with 0. The
        // payload is filled with 1.
        return exchange % 10 == 0 ? krntest::WithEvent(s, static_cast<std::int32_t>(exchange), 1) : s;
    });
    // The recording's name is relative: the child starts in this process's current directory, so
    // LoadRecording finds the file under the same name.
    krntest::ChildResult r = RunMonitor({"--address", server.Address(), "--duration", "1.5", "--record", "rec.jsonl"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("ended after"), std::string::npos) << r.err;
    // Not a terminal: plain frames, no escapes.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.out.find("state changes"), std::string::npos);

    // The shared recording format, marked as host-side.
    krnrec::Recording recording = krnrec::LoadRecording("rec.jsonl");
    EXPECT_TRUE(recording.warnings.empty());
    EXPECT_EQ(recording.header.source, krnrec::Source::Host);
    EXPECT_EQ(recording.header.from, "network " + server.Address());
    EXPECT_EQ(recording.header.created.size(), 24u);
    int states = 0, events = 0;
    // Both start values lie outside the range of real ones, below any time and above the highest
    // level of 100, so the first line passes the comparisons.
    double lastTime = -1;
    float lastBattery = 101.0f;
    for (const krnrec::Exchange& e : recording.exchanges) {
        ASSERT_TRUE(e.HasState());
        // Equal times are allowed, as two lines may belong to the same moment.
        EXPECT_GE(e.time, lastTime);
        lastTime = e.time;
        SimulatorState s = e.State();
        // Lines with an event are checked by type and payload, and their battery level may repeat
        // the one before. A line without an event exists because the state changed, so its level
        // must be strictly lower.
        if (s.eventPending) {
            EXPECT_EQ(s.event.type % 10, 0);
            EXPECT_EQ(s.event.payload[0], 1);
            ++events;
        } else {
            ++states;
            EXPECT_LT(s.headset.batteryPercentage, lastBattery) << "each line without an event is a change";
        }
        // Set after both kinds of line, so a state line is also compared with an event line just
        // before it.
        lastBattery = s.headset.batteryPercentage;
        // What the queries returned, as the fixed state holds it.
        EXPECT_EQ(s.controllers[1].pressed[11], 2);
        EXPECT_EQ(std::string(s.controllers[0].renderModelName), "left_controller");
    }
    // Generous: a loaded machine still gets a few cycles done in 1.5 s.
    EXPECT_GE(states, 5);
    // Without these minimums a recording with no lines would pass, because the loop would check
    // nothing.
    EXPECT_GE(events, 1);
}

}  // namespace
