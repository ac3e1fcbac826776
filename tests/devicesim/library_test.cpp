// The simulator against the library itself: the queries return what the
// scenario says, the origin handshake completes, and under injected faults
// the library keeps cycling with a whole snapshot and every event once.
#include "Korrin_Simulator.h"

#include "devsim_support.h"
#include "netio.h"
#include "proxy.h"
#include "recording.h"
#include "replay.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>

namespace {

using krntest::WaitUntil;

// Nothing here changes with time, so any reply is as good as another. The values are chosen to be
// telling: connected is 2 to show that the number passes through, the disconnected controller
// still has a battery and a pressed button, and its name fills all 32 bytes.
const char* kConstant = R"({
  "floorHeight": 1.5,
  "headset": {"connected": true, "degreeOfFreedom": 6, "battery": 87.5,
              "pose": {"keyframes": [{"t": 0, "position": [0.1, 0.2, -0.3], "euler": [30, -10, 5]}]}},
  "controllers": [
    {"connected": 2, "degreeOfFreedom": 3, "battery": 42.25, "renderModelName": "sim_left",
     "pose": {"keyframes": [{"t": 0, "position": [-0.2, -0.4, -0.5], "quaternion": [0.9238795, 0, 0.3826834, 0]}]},
     "buttons": [{"input": 0, "from": 0}, {"input": 9, "from": 0, "value": 7}, {"input": 16, "from": 0}],
     "touches": [{"input": 17, "from": 0}],
     "axes": [{"input": 16, "from": 0, "value": [0.25, -0.75]}, {"input": 17, "from": 0, "value": [1, 0]}]},
    {"connected": false, "degreeOfFreedom": 6, "battery": 5, "renderModelName": "sim_right_with_a_32_byte_name_xx",
     "buttons": [{"input": 17, "from": 0}]}
  ]
})";

// Scenario time chosen by the test.
struct TestClock {
    // Atomic, as the test sets the time while the server's clock function reads it. Shared, as a
    // test's TestClock is destroyed at the end of the test body, before TearDown stops the server.
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(0.0);
    devsim::ServerOptions Options() const {
        devsim::ServerOptions options;
        // The function keeps its own share of the time; capturing this would leave it with a
        // dangling pointer once the TestClock is gone.
        auto shared = now;
        options.clock = [shared] { return shared->load(); };
        return options;
    }
};

// Runs the real library against a simulated device in the same process. Start brings up the server
// and then the library, the test sets time and queries, and TearDown takes both down again. The
// library is used through global calls, so each test has to leave it shut down for the next.
class LibraryAgainstSimulator : public testing::Test {
protected:
    void TearDown() override {
        // The server goes first, so that it ends a hanging exchange itself
        // and shut-down finds the loop between refused connects.
        if (server) server->Stop();
        KRN_Quit_S();
        // Waits until the receive thread reports its end, so that it doesn't run on into the next
        // test.
        EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", 10000));
    }
    void Start(const devsim::Scenario& scenario, devsim::ServerOptions options, std::int32_t mode = KRN_MODE_NETWORK) {
        krntest::CaptureTexts();
        // The server comes first, since the library needs its address. The tests query right after
        // Start and so rely on a first reply being in place once KRN_Init_S returns KRN_INIT_OK.
        server = devsimtest::StartOnOwnLoopback(scenario, std::move(options));
        ASSERT_TRUE(server);
        ASSERT_EQ(KRN_Init_S(mode, server->Address().c_str()), KRN_INIT_OK);
    }
    // True once the library has applied a reply made after this call: the
    // one in progress may be older, the next one is new, and the library
    // asks for a third only once it has applied the second.
    bool WaitForFreshReply() {
        std::uint64_t seen = server->Stats().replies;
        // With 10 replies seen, reply 11 may have been made before the call, 12 is new, and 13
        // shows that 12 was applied. A new time must therefore be set before the call, not after
        // it.
        return WaitUntil([&] { return server->Stats().replies >= seen + 3; }, 20000);
    }
    // Held by the fixture so that TearDown can stop it even when an assertion ends the test early.
    std::unique_ptr<devsim::DeviceServer> server;
};

// Compares all device, button, touch, axis and name queries with one expected state. Floats are
// compared exactly: they travel as raw bytes, so nothing may round them on the way. The library
// numbers the devices from 1: the headset, then the two controllers.
void ExpectStatusAndInputs(const SimulatorState& expected) {
    const DeviceStatus* status[3] = {&expected.headset, &expected.controllers[0].status,
                                     &expected.controllers[1].status};
    for (int device = 1; device <= 3; ++device) {
        EXPECT_EQ(KRN_IsDeviceConnected_S(device), status[device - 1]->connected) << device;
        EXPECT_EQ(KRN_GetDegreeOfFreedom_S(device), status[device - 1]->degreeOfFreedom) << device;
        EXPECT_EQ(KRN_GetDeviceBatteryPercentage_S(device), status[device - 1]->batteryPercentage) << device;
    }
    // The input id of each slot in pressed. Slots 0 to 9 have the id of their own number, while
    // slots 10 and 11 have 16 and 17.
    const int ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17};
    for (int c = 0; c < 2; ++c) {
        const ControllerState& want = expected.controllers[c];
        for (int slot = 0; slot < 12; ++slot) {
            EXPECT_EQ(KRN_GetInputButtonState_S(2 + c, ids[slot]), want.pressed[slot]) << c << " " << ids[slot];
        }
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_EQ(KRN_GetInputTouchState_S(2 + c, 16 + slot), want.touched[slot]);
            AxisValue axis = KRN_GetInputAnalogAxis_S(2 + c, 16 + slot);
            EXPECT_EQ(axis.x, want.axes[slot].x);
            EXPECT_EQ(axis.y, want.axes[slot].y);
        }
        char name[40] = {};
        // A name of 32 characters has no NUL in the struct, so its length has to be bounded. The
        // buffer of 40 zeroed bytes leaves room for a terminator.
        std::size_t length = strnlen(want.renderModelName, 32);
        EXPECT_EQ(KRN_GetParameters_S(2 + c, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name), length);
        EXPECT_EQ(std::string(name), std::string(want.renderModelName, length));
    }
}

void ExpectPoses(std::int32_t origin, const SimulatorState& expected) {
    PoseRecord poses[3];
    // The filler makes a record that the call didn't write differ from any expected one.
    std::memset(poses, 0xEE, sizeof poses);
    KRN_GetSyncPose_S(origin, poses, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(poses[i].originModel, origin) << i;
        // Compares the whole record, origin included, so expected must have been evaluated for the
        // same origin.
        EXPECT_EQ(std::memcmp(&poses[i], &expected.poses[i], sizeof(PoseRecord)), 0) << "pose " << i;
    }
}

TEST_F(LibraryAgainstSimulator, QueriesReturnWhatTheScenarioSays) {
    devsim::Scenario scenario = devsim::ParseScenario(kConstant, "constant");
    TestClock clock;
    // The time is set before the start, so that even the first reply is made for 3 s.
    clock.now->store(3.0);
    Start(scenario, clock.Options());
    SimulatorState expected = devsim::Evaluate(scenario, 3.0, 0);
    ExpectStatusAndInputs(expected);
    ExpectPoses(0, expected);
    // Spot checks against the file itself, not only against Evaluate.
    EXPECT_EQ(KRN_GetDeviceBatteryPercentage_S(1), 87.5f);
    EXPECT_EQ(KRN_IsDeviceConnected_S(2), 2);
    EXPECT_EQ(KRN_IsDeviceConnected_S(3), 0);
    EXPECT_EQ(KRN_GetInputButtonState_S(2, 9), 7);
    // Controller 3 is reported as disconnected, yet its button is still passed on: the library
    // doesn't blank the inputs of a disconnected device.
    EXPECT_EQ(KRN_GetInputButtonState_S(3, 17), 1);
    EXPECT_EQ(KRN_GetInputAnalogAxis_S(2, 16).y, -0.75f);
    PoseRecord head;
    KRN_GetSyncPose_S(0, &head, 1);
    // The position is in the last column of the matrix, which is stored row by row: elements 3, 7
    // and 11.
    EXPECT_FLOAT_EQ(head.poseMatrix[3], 0.1f);
    EXPECT_FLOAT_EQ(head.poseMatrix[7], 0.2f);
    EXPECT_FLOAT_EQ(head.poseMatrix[11], -0.3f);
    krnpose::Euler angles = krnpose::MatrixEuler(head.poseMatrix);
    EXPECT_NEAR(angles.yaw, 30, 0.01);
    EXPECT_NEAR(angles.pitch, -10, 0.01);
    EXPECT_NEAR(angles.roll, 5, 0.01);
}

TEST_F(LibraryAgainstSimulator, QueriesFollowTheScenarioTime) {
    devsim::Scenario scenario = devsim::ParseScenario(R"({
      "length": 8,
      "headset": {"battery": {"keyframes": [{"t": 0, "value": 100}, {"t": 8, "value": 20}]},
                  "pose": {"nod": {"position": [0, 0, 0], "yaw": {"amplitude": 40, "period": 8}}}},
      "controllers": [{"buttons": [{"input": 4, "from": 1, "to": 2}],
                       "axes": [{"input": 16, "from": 0, "circle": {"radius": 1, "period": 8}}]},
                      {"connected": {"value": true, "intervals": [{"from": 5, "to": 6, "value": false}]}}]
    })",
                                                      "moving");
    TestClock clock;
    Start(scenario, clock.Options());
    // Each time shows something different: at 1.5 s the button is down, at 5.5 s the second
    // controller is disconnected, and 10 s lies past the length of 8.
    for (double t : {1.5, 5.5, 10.0}) {
        // The clock moves before the wait, since WaitForFreshReply only vouches for replies made
        // after it was called.
        clock.now->store(t);
        ASSERT_TRUE(WaitForFreshReply());
        SimulatorState expected = devsim::Evaluate(scenario, t, 0);
        ExpectStatusAndInputs(expected);
        ExpectPoses(0, expected);
    }
    // 10 s is 2 s into the second loop.
    EXPECT_EQ(KRN_GetDeviceBatteryPercentage_S(1), 80.0f);
}

TEST_F(LibraryAgainstSimulator, EventsReachTheQueueOnceWithTheirPayload) {
    devsim::Scenario scenario = devsim::ParseScenario(R"({
      "length": 10,
      "events": [{"at": 0, "type": 11, "payloadHex": "00112233445566778899aabbccddeeff00112233445566778899aabb"},
                 {"at": 4, "type": -3, "payload": [1]}]
    })",
                                                      "events");
    TestClock clock;
    Start(scenario, clock.Options());
    // The first event is due at 0 s and goes out without moving the clock. The wait makes sure
    // that its reply was applied before the queue is polled.
    ASSERT_TRUE(WaitForFreshReply());
    EventRecord record;
    ASSERT_EQ(KRN_PollEventQueue_S(&record), 1);
    EXPECT_EQ(record.type, 11);
    // The hex text makes 28 bytes, so index 27 is the last one: the payload arrives whole and
    // isn't cut or shifted.
    EXPECT_EQ(record.payload[1], 0x11);
    EXPECT_EQ(record.payload[27], 0xBB);
    // Further replies came in during the wait, so an empty queue here shows that they didn't bring
    // the event again.
    EXPECT_EQ(KRN_PollEventQueue_S(&record), 0);
    // The jump leaves the second event half a second old. Much further and the server would drop
    // it, as it does with events more than a second overdue.
    clock.now->store(4.5);
    ASSERT_TRUE(WaitForFreshReply());
    ASSERT_EQ(KRN_PollEventQueue_S(&record), 1);
    EXPECT_EQ(record.type, -3);
    EXPECT_EQ(record.payload[0], 1);
    EXPECT_EQ(KRN_PollEventQueue_S(&record), 0);
    // The library writes one text for each event it takes in, so the count would show a repeat
    // even if the queue had hidden it.
    EXPECT_EQ(krntest::CountText("new event happen! type = 11"), 1u);
    EXPECT_EQ(krntest::CountText("new event happen! type = -3"), 1u);
}

TEST_F(LibraryAgainstSimulator, OriginHandshakeLiftsPosesToFloorLevel) {
    devsim::Scenario scenario = devsim::ParseScenario(kConstant, "constant");
    TestClock clock;
    Start(scenario, clock.Options(), 1);
    ExpectPoses(0, devsim::Evaluate(scenario, 0, 0));

    // Naming origin 1 requests it and copies nothing.
    PoseRecord poses[3];
    // Filled with a pattern so that "copies nothing" can be checked: a record must still hold the
    // pattern after the call.
    std::memset(poses, 0xEE, sizeof poses);
    KRN_GetSyncPose_S(1, poses, 3);
    PoseRecord untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    for (const PoseRecord& pose : poses) EXPECT_EQ(std::memcmp(&pose, &untouched, sizeof pose), 0);

    // The new origin has to travel with a request and come back in a reply before poses are
    // copied, so the call is repeated until it delivers. The first and last records are both
    // checked, to see that all were filled.
    ASSERT_TRUE(WaitUntil(
        [&] {
            KRN_GetSyncPose_S(1, poses, 3);
            return poses[0].originModel == 1 && poses[2].originModel == 1;
        },
        20000));
    SimulatorState floor = devsim::Evaluate(scenario, 0, 1);
    ExpectPoses(1, floor);
    // The lift is the scenario's floorHeight of 1.5: the headset goes from 0.2 to 1.7 and the
    // first controller from -0.4 to 1.1.
    EXPECT_FLOAT_EQ(poses[0].poseMatrix[7], 0.2f + 1.5f);
    EXPECT_FLOAT_EQ(poses[1].poseMatrix[7], -0.4f + 1.5f);
    // The server counts an exchange once its reply has gone out, a moment
    // after the library may already have applied that reply.
    EXPECT_TRUE(WaitUntil([&] { return server->Stats().lastOrigin == 1; }, 5000))
        << "last origin " << server->Stats().lastOrigin;
    // Origin 0 now copies nothing until it is asked for again.
    std::memset(poses, 0xEE, sizeof poses);
    // The library holds poses for one origin at a time, so going back needs a new handshake and
    // the first call leaves the pattern in place.
    KRN_GetSyncPose_S(0, poses, 3);
    EXPECT_EQ(std::memcmp(&poses[0], &untouched, sizeof untouched), 0);
}

TEST_F(LibraryAgainstSimulator, UnderFaultsTheLibraryKeepsCyclingWithAWholeSnapshot) {
    // Every field moves with time, the same way in all three poses, so that
    // a snapshot mixed from two replies shows as poses that disagree.
    std::string events;
    // Twenty events 0.05 s apart, the last at 1 s. Their types count up from 1, so the types alone
    // show a missing, repeated or swapped event.
    for (int k = 1; k <= 20; ++k) {
        events += std::string(k > 1 ? "," : "") + "{\"at\": " + std::to_string(k * 0.05) +
                  ", \"type\": " + std::to_string(k) + "}";
    }
    // At time t each pose is at (t, 2t, 3t), so x tells the reply's moment and y must be twice x.
    // Looping is off, so x never falls back.
    std::string text = R"({"length": 1000, "loop": false,
      "headset": {"pose": {"keyframes": [{"t": 0, "position": [0, 0, 0]}, {"t": 1000, "position": [1000, 2000, 3000]}]}},
      "controllers": [
        {"pose": {"keyframes": [{"t": 0, "position": [0, 0, 0]}, {"t": 1000, "position": [1000, 2000, 3000]}]}},
        {"pose": {"keyframes": [{"t": 0, "position": [0, 0, 0]}, {"t": 1000, "position": [1000, 2000, 3000]}]}}],
      "events": [)" + events +
                       "]}";
    devsim::Scenario scenario = devsim::ParseScenario(text, "faults");
    // No clock is given, so the scenario runs in the server's own time, and hangs and lost
    // exchanges really cost time.
    devsim::ServerOptions options;
    // The shares add up to 0.45, so more than half of the exchanges stay whole and the library can
    // make progress. The fixed seed keeps the sequence of faults the same from run to run.
    options.faults.Share(devsim::FaultKind::Hang) = 0.05;
    options.faults.plans.hangMs = 100;
    options.faults.Share(devsim::FaultKind::Reset) = 0.05;
    options.faults.Share(devsim::FaultKind::CloseEarly) = 0.15;
    options.faults.Share(devsim::FaultKind::Pieces) = 0.2;
    options.faults.plans.pieceDelayMs = 0;
    options.faults.seed = 7;
    Start(scenario, options);

    // True once each of the four faults has struck at least three times, 100 replies are counted,
    // and each of the 20 events was either sent or dropped. Before that the test would have shown
    // too little.
    auto faultsSeen = [&] {
        devsim::ServerStats s = server->Stats();
        for (int k = 1; k <= 4; ++k) {
            if (s.faults[k] < 3) return false;
        }
        // An event that fell due more than a second before the next request
        // is the device's to drop (no host was asking); on a loaded machine
        // under Wine start-up alone can take that long.
        return s.replies >= 100 && s.eventsSent + s.eventsDropped == 20;
    };
    PoseRecord poses[3];
    // -1 stands for "not yet set"; a real x starts at 0 and only grows.
    float firstX = -1, lastX = -1;
    int samples = 0;
    bool torn = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            KRN_GetSyncPose_S(0, poses, 3);
            // One disagreement is enough: torn is never reset, so a mixed snapshot that lasts for
            // a single sample still fails the test.
            for (int i = 1; i < 3; ++i) {
                if (std::memcmp(poses[i].poseMatrix, poses[0].poseMatrix, 64) != 0) torn = true;
            }
            if (firstX < 0) firstX = poses[0].poseMatrix[3];
            lastX = poses[0].poseMatrix[3];
            ++samples;
            return faultsSeen();
        },
        60000))
        << "replies " << server->Stats().replies << ", events " << server->Stats().eventsSent;
    EXPECT_FALSE(torn);
    EXPECT_GT(lastX, firstX);  // the snapshot kept getting newer replies
    // Both elements come from one copy, so x and y of the same reply must keep their ratio of 2.
    EXPECT_FLOAT_EQ(poses[0].poseMatrix[7], 2 * poses[0].poseMatrix[3]);

    // Every event sent once, in order: a fault sends its reply's event again.
    ASSERT_TRUE(WaitForFreshReply());
    // The wait above makes sure that the event sent last has reached the queue before it is
    // emptied.
    std::vector<std::int32_t> types;
    EventRecord record;
    while (KRN_PollEventQueue_S(&record)) types.push_back(record.type);
    const devsim::ServerStats stats = server->Stats();
    EXPECT_LE(stats.eventsDropped, 10u) << "too few events reached the library to show anything";
    // A reply spoiled by a fault has its event sent again. Equal counts show that the library
    // queued neither a duplicate from the retry nor lost one to the fault.
    ASSERT_EQ(types.size(), stats.eventsSent);
    // Strictly rising types rule out repeats and swaps even when some events were dropped.
    for (std::size_t i = 1; i < types.size(); ++i) EXPECT_LT(types[i - 1], types[i]) << "at " << i;
    // Only without drops must the list be exactly 1 to 20; otherwise it has gaps, which the order
    // check above allows.
    if (stats.eventsDropped == 0) {
        std::vector<std::int32_t> expected;
        for (int k = 1; k <= 20; ++k) expected.push_back(k);
        EXPECT_EQ(types, expected);
    }
}

// Empties the library's queue. An event is handed out once, so callers have to keep or count what
// they get.
std::vector<EventRecord> TakeEvents() {
    std::vector<EventRecord> events;
    EventRecord record;
    while (KRN_PollEventQueue_S(&record)) events.push_back(record);
    return events;
}

TEST_F(LibraryAgainstSimulator, ARecordingReplaysTheSameStatesAndEachEventOnce) {
    // The headset's battery falls with time, so that each reply tells its
    // moment; eight events with their own payloads.
    std::string events;
    // The events fall at 0.15 to 1.2 s with types 201 to 208, and the first payload byte repeats
    // the number, so each record is unlike the others.
    for (int k = 1; k <= 8; ++k) {
        events += std::string(k > 1 ? "," : "") + "{\"at\": " + std::to_string(k * 0.15) +
                  ", \"type\": " + std::to_string(200 + k) + ", \"payload\": [" + std::to_string(k) + ", 9]}";
    }
    devsim::Scenario scenario = devsim::ParseScenario(R"({"length": 100, "loop": false,
      "headset": {"battery": {"keyframes": [{"t": 0, "value": 100}, {"t": 100, "value": 0}]},
                  "pose": {"nod": {"position": [0, 0, 0], "yaw": {"amplitude": 30, "period": 1}}}},
      "controllers": [{"buttons": [{"input": 17, "from": 0, "to": 0.1, "every": 0.2}]}, {}],
      "events": [)" + events + "]}",
                                                      "recorded");

    // Recording: the library, through the proxy, in front of the device.
    auto device = devsimtest::StartOnOwnLoopback(scenario, {});
    // The device stays outside the fixture: TearDown knows only server, which is used for the
    // replay later, so this one is stopped by hand below.
    ASSERT_TRUE(device);
    std::unique_ptr<devsim::RecordingProxy> proxy;
    std::string proxyIp;
    // Tries up to 20 random addresses. A proxy that failed to start is released, and the empty
    // pointer keeps the loop going.
    for (int attempt = 0; attempt < 20 && !proxy; ++attempt) {
        devsim::ProxyOptions options;
        options.ip = proxyIp = netio::RandomLoopbackAddress();
        options.deviceIp = device->Address();
        options.devicePort = device->Port();
        proxy = std::make_unique<devsim::RecordingProxy>(options);
        std::string error;
        if (!proxy->Start("session.jsonl", &error)) proxy.reset();
    }
    ASSERT_TRUE(proxy);
    krntest::CaptureTexts();
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, proxyIp.c_str()), KRN_INIT_OK);
    // The queue is drained while recording, so the session ends only once all eight events have
    // passed through the proxy and the device has run beyond the last one at 1.2 s.
    std::size_t taken = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            taken += TakeEvents().size();
            return taken == 8 && device->RunningTime() > 1.4;
        },
        30000));
    // The library quits first, then the proxy, then the device behind it, so nothing is still
    // talking to a part that has gone. The session file is read only after the proxy has stopped.
    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText("receive thread Quit!", 10000));
    proxy->Stop();
    device->Stop();

    krnrec::Recording recording = krnrec::LoadRecording("session.jsonl");
    std::vector<SimulatorState> replies;
    std::vector<EventRecord> recordedEvents;
    // Finds a reply by its battery value. When two replies have the same value, emplace keeps the
    // index of the first.
    std::map<float, std::size_t> indexOfBattery;
    for (const krnrec::Exchange& e : recording.exchanges) {
        // An exchange that brought no complete state has nothing to compare with and isn't counted
        // as a reply.
        if (!e.HasState()) continue;
        replies.push_back(e.State());
        if (replies.back().eventPending) recordedEvents.push_back(replies.back().event);
        indexOfBattery.emplace(replies.back().headset.batteryPercentage, replies.size() - 1);
    }
    ASSERT_GE(replies.size(), 10u);
    ASSERT_EQ(recordedEvents.size(), 8u);

    // Replay, read through the library like a live device.
    krntest::ClearTexts();
    auto player = std::make_shared<devsim::ReplayPlayer>(recording, "session.jsonl", devsim::ReplayOptions{});
    // The player supplies both the replies and the time, so the server's clock runs with the
    // recording. Both hold the player by shared pointer, which keeps it alive as long as the
    // server needs it.
    devsim::ServerOptions options;
    options.source = player;
    options.clock = [player] { return player->Now(); };
    // Stored in the fixture, so that WaitForFreshReply and TearDown work on the replay just as on
    // a live device.
    server = devsimtest::StartOnOwnLoopback(scenario, options);
    ASSERT_TRUE(server);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server->Address().c_str()), KRN_INIT_OK);
    std::vector<std::size_t> seen;
    std::vector<EventRecord> replayedEvents;
    ASSERT_TRUE(WaitUntil(
        [&] {
            float battery = KRN_GetDeviceBatteryPercentage_S(1);
            // The exact lookup of a float works because the recorded value passes through file,
            // server and library unchanged; any rounding would show up as an unknown state.
            auto it = indexOfBattery.find(battery);
            EXPECT_NE(it, indexOfBattery.end()) << "a state that the recording doesn't hold: battery " << battery;
            // Many polls see the same state, so an index is added only when it differs from the
            // one before.
            if (it != indexOfBattery.end() && (seen.empty() || seen.back() != it->second)) seen.push_back(it->second);
            for (const EventRecord& e : TakeEvents()) replayedEvents.push_back(e);
            // Waits for both: the player may reach its end before the library has taken in the
            // last state.
            return player->Position().ended && seen.back() == replies.size() - 1;
        },
        30000));
    // The same sequence: states in their recorded order, up to the last one,
    // which stays; every event once, in order, with every byte.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Polling can miss states that lasted only briefly, so the test asks for five different ones
    // in order and not for all of them.
    EXPECT_GE(seen.size(), 5u);
    ASSERT_TRUE(WaitForFreshReply());
    ExpectStatusAndInputs(replies.back());
    SimulatorState last = replies.back();
    ExpectPoses(0, last);
    // Picks up events that came in after the last poll of the loop, before the counts are
    // compared.
    for (const EventRecord& e : TakeEvents()) replayedEvents.push_back(e);
    ASSERT_EQ(replayedEvents.size(), recordedEvents.size());
    for (std::size_t i = 0; i < recordedEvents.size(); ++i) {
        EXPECT_EQ(std::memcmp(&replayedEvents[i], &recordedEvents[i], sizeof(EventRecord)), 0) << i;
    }
    // The texts were cleared before the replay, so the one from the recording run isn't counted
    // here.
    EXPECT_EQ(krntest::CountText("new event happen! type = 201"), 1u);
}

}  // namespace
