// The real korrin-monitor as a process against the simulator's server (in
// this process) playing a fixed scenario.
#include "Korrin_Simulator.h"

#include "child_process.h"
#include "netio.h"
#include "recording.h"
#include "replay.h"
#include "scenario.h"
#include "server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <random>

namespace {

using nlohmann::json;

// Each pose has a single keyframe at t 0 and each input holds from 0 on, so the values the tests
// expect do not depend on when a query arrives. The expected heights come from floorHeight: 0.2 +
// 1.5 = 1.7 for the headset and -0.4 + 1.5 = 1.1 for the left controller.
const char* const kFixedScenario = R"({
  "name": "fixed",
  "floorHeight": 1.5,
  "headset": {"battery": 42.5, "degreeOfFreedom": 3,
              "pose": {"keyframes": [{"t": 0, "position": [0.1, 0.2, -0.3], "euler": [20, -10, 5]}]}},
  "controllers": [
    {"renderModelName": "fixed_left", "battery": 64,
     "pose": {"keyframes": [{"t": 0, "position": [-0.2, -0.4, -0.3], "euler": [-90, 0, 0]}]},
     "buttons": [{"input": 16, "from": 0}, {"input": 3, "from": 0}],
     "touches": [{"input": 17, "from": 0}],
     "axes": [{"input": 16, "from": 0, "value": [0.5, -0.5]}]},
    {"connected": false, "renderModelName": "fixed_right"}
  ]
})";

// Port 8000 at a loopback address of its own, so that tests run side by side.
std::unique_ptr<devsim::DeviceServer> StartSimulator(devsim::ServerOptions base = {}) {
    // Seeded from the clock, so that test processes running side by side draw different addresses.
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // A failed Start, for instance on an address already in use, costs one attempt, and the next
    // draws a new address.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Copied anew from base each time: a caller's source and clock are kept and only the
        // address differs between attempts.
        devsim::ServerOptions options = base;
        // The second number is 1 to 254, the third 0 to 255 and the last 1 to 254, so an address
        // never ends in 0 or 255.
        options.ip = "127." + std::to_string(1 + random() % 254) + "." + std::to_string(random() % 256) + "." +
                     std::to_string(1 + random() % 254);
        auto server = std::make_unique<devsim::DeviceServer>(devsim::ParseScenario(kFixedScenario, "fixed"), options);
        std::string error;
        if (server->Start(&error)) return server;
    }
    // Null after 50 failed attempts, which is why each caller asserts on the pointer before using
    // it.
    return nullptr;
}

TEST(MonitorAgainstSimulator, OnceJsonAtTheFloorOriginShowsTheScenario) {
    auto simulator = StartSimulator();
    ASSERT_TRUE(simulator);
    std::string monitor = krntest::OwnDirectory() + "/korrin-monitor" + krntest::ExecutableSuffix();
    krntest::ChildResult r =
        krntest::RunChild(monitor, {"--address", simulator->Address(), "--origin", "1", "--once", "--json"}, 60000);
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);

    const json& headset = j.at("headset");
    // 42.5 has an exact binary form and can be compared for equality; 0.1 or 1.7 below have none
    // and need a tolerance.
    EXPECT_EQ(headset.at("battery"), 42.5);
    EXPECT_EQ(headset.at("degreeOfFreedom"), 3);
    ASSERT_FALSE(headset.at("pose").is_null()) << r.out;
    EXPECT_EQ(headset.at("pose").at("origin"), 1);
    // Origin 1 lifts every height by the floor height.
    EXPECT_NEAR(headset.at("pose").at("position")[0].get<double>(), 0.1, 1e-5);
    EXPECT_NEAR(headset.at("pose").at("position")[1].get<double>(), 1.7, 1e-5);
    EXPECT_NEAR(headset.at("pose").at("position")[2].get<double>(), -0.3, 1e-5);
    EXPECT_NEAR(headset.at("pose").at("orientation").at("yaw").get<double>(), 20, 0.01);
    EXPECT_NEAR(headset.at("pose").at("orientation").at("pitch").get<double>(), -10, 0.01);
    EXPECT_NEAR(headset.at("pose").at("orientation").at("roll").get<double>(), 5, 0.01);

    const json& c0 = j.at("controllers")[0];
    EXPECT_EQ(c0.at("connected"), 1);
    EXPECT_EQ(c0.at("battery"), 64.0);
    EXPECT_EQ(c0.at("renderModelName"), "fixed_left");
    EXPECT_NEAR(c0.at("pose").at("position")[1].get<double>(), 1.1, 1e-5);
    EXPECT_NEAR(c0.at("pose").at("orientation").at("yaw").get<double>(), -90, 0.01);
    // Only pressed or not is asked here, not which non-zero value stands for pressed. Input 17 is
    // listed under touches alone, so its button must stay 0.
    EXPECT_NE(c0.at("buttons").at("16"), 0);
    EXPECT_NE(c0.at("buttons").at("3"), 0);
    EXPECT_EQ(c0.at("buttons").at("17"), 0);
    // Comparing the whole object also shows that there are no other touch inputs than 16 and 17.
    EXPECT_EQ(c0.at("touches"), (json{{"16", 0}, {"17", 1}}));
    EXPECT_EQ(c0.at("axes").at("16"), (json{0.5, -0.5}));

    const json& c1 = j.at("controllers")[1];
    // A controller that is not connected is still listed, with its model name.
    EXPECT_EQ(c1.at("connected"), 0);
    EXPECT_EQ(c1.at("renderModelName"), "fixed_right");
}

// Checks the condition every 5 ms and once more after the last sleep. Only the sleeps are counted,
// so a slow condition makes the real wait longer than timeoutMs. The condition runs many times,
// and the replay test uses that to keep its pose queries going.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (condition()) return true;
        netio::SleepMilliseconds(5);
    }
    return condition();
}

TEST(MonitorAgainstSimulator, AHostSideRecordingReplaysEveryValueTheQueriesReturn) {
    auto simulator = StartSimulator();
    ASSERT_TRUE(simulator);
    std::string monitor = krntest::OwnDirectory() + "/korrin-monitor" + krntest::ExecutableSuffix();
    // The recording has a relative name and is opened below by the same name, so the child has to
    // run in this process's working directory.
    krntest::ChildResult r = krntest::RunChild(
        monitor, {"--address", simulator->Address(), "--origin", "1", "--duration", "1", "--record", "host.jsonl"},
        60000);
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // With the first simulator stopped, what the library reads below can only come from the
    // recording.
    simulator->Stop();
    krnrec::Recording recording = krnrec::LoadRecording("host.jsonl");
    EXPECT_EQ(recording.header.source, krnrec::Source::Host);

    // The recording replayed to the library in this process: every query
    // returns what the monitor read from the scenario, pose records whole.
    std::vector<std::string> warnings;
    // The callback refers to warnings, which is declared before the replay server and so outlives
    // it, even when a failed ASSERT leaves the test early.
    devsim::ReplayOptions replayOptions;
    replayOptions.warn = [&](const std::string& text) { warnings.push_back(text); };
    auto player = std::make_shared<devsim::ReplayPlayer>(recording, "host.jsonl", replayOptions);
    devsim::ServerOptions options;
    options.source = player;
    // The lambda holds its own shared pointer, so the player lives as long as the server may ask
    // for the time.
    options.clock = [player] { return player->Now(); };
    auto replay = StartSimulator(options);
    ASSERT_TRUE(replay);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, replay->Address().c_str()), KRN_INIT_OK);
    PoseRecord poses[3];
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Both conditions are needed: a record made for origin 1 shows that the request for
            // that origin was served, and the end of the replay that no later value can still
            // arrive.
            KRN_GetSyncPose_S(1, poses, 3);
            return poses[0].originModel == 1 && player->Position().ended;
        },
        20000));
    // The expected state is computed from the scenario, not from the recording, so a value lost on
    // either the recording or the replaying side shows up.
    SimulatorState want = devsim::Evaluate(devsim::ParseScenario(kFixedScenario, "fixed"), 0, 1);
    EXPECT_EQ(std::memcmp(poses, want.poses, sizeof poses), 0);
    // Devices count from 1: the headset is 1 and the controllers 2 and 3, hence device - 1 here
    // and 2 + c below.
    const DeviceStatus* status[3] = {&want.headset, &want.controllers[0].status, &want.controllers[1].status};
    for (int device = 1; device <= 3; ++device) {
        EXPECT_EQ(KRN_IsDeviceConnected_S(device), status[device - 1]->connected);
        EXPECT_EQ(KRN_GetDegreeOfFreedom_S(device), status[device - 1]->degreeOfFreedom);
        EXPECT_EQ(KRN_GetDeviceBatteryPercentage_S(device), status[device - 1]->batteryPercentage);
    }
    // Maps the place in the pressed array to the input id: places 0 to 9 are ids 0 to 9, but place
    // 10 is id 16 and place 11 is id 17.
    const int ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17};
    for (int c = 0; c < 2; ++c) {
        for (int slot = 0; slot < 12; ++slot)
            EXPECT_EQ(KRN_GetInputButtonState_S(2 + c, ids[slot]), want.controllers[c].pressed[slot]);
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_EQ(KRN_GetInputTouchState_S(2 + c, 16 + slot), want.controllers[c].touched[slot]);
            AxisValue axis = KRN_GetInputAnalogAxis_S(2 + c, 16 + slot);
            // Compared as bytes, so even a changed last bit or a zero with the other sign fails.
            EXPECT_EQ(std::memcmp(&axis, &want.controllers[c].axes[slot], sizeof axis), 0);
        }
        char name[40] = {};
        KRN_GetParameters_S(2 + c, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name);
        EXPECT_STREQ(name, want.controllers[c].renderModelName);
    }
    // The library asked for origin 0 first: warned once, served unchanged.
    EXPECT_EQ(warnings.size(), 1u);
    KRN_Quit_S();
    replay->Stop();
}

}  // namespace
