// Turning a scenario into replies: keyframe and slerp interpolation, input
// intervals and their slots, origins, looping and the timing of events. The
// pose convention itself is tested with the pose maths (tests/pose).
#include "scenario.h"
#include "server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using devsim::Evaluate;
using devsim::ParseScenario;
using devsim::Scenario;

constexpr float kTolerance = 1e-4f;

// Reads the angles back out of the matrix, so the tests check what a client would receive and not
// the scenario's own numbers.
krnpose::Euler AnglesOf(const PoseRecord& pose) { return krnpose::MatrixEuler(pose.poseMatrix); }
krnpose::Vec3 PositionOf(const PoseRecord& pose) { return krnpose::MatrixPosition(pose.poseMatrix); }

// The headset uses the default interpolation for pose and battery, while the controller's pose
// steps and its battery eases, so one text covers all three ways. The Looping test relies on the
// length of 10 and on the battery's end value of 50.
const char* kKeyframes = R"({
  "length": 10,
  "headset": {"pose": {"keyframes": [
      {"t": 1, "position": [0, 0, 0], "euler": [0, 0, 0]},
      {"t": 3, "position": [2, 4, -6], "euler": [90, 0, 0]},
      {"t": 5, "position": [2, 4, -6], "euler": [170, 0, 0]},
      {"t": 7, "position": [2, 4, -6], "euler": [-170, 0, 0]}]},
    "battery": {"keyframes": [{"t": 0, "value": 100}, {"t": 10, "value": 50}]}},
  "controllers": [
    {"pose": {"interpolation": "step", "keyframes": [
        {"t": 0, "position": [0, 0, 0]}, {"t": 2, "position": [1, 1, 1]}]},
     "battery": {"interpolation": "smooth", "keyframes": [{"t": 0, "value": 0}, {"t": 4, "value": 100}]}}
  ]
})";

TEST(Interpolation, KeyframesLerpPositionAndSlerpOrientation) {
    // The first pose key is at 1 s and the last at 7 s, inside a length of 10 s, which leaves time
    // on both sides to check that the end keys are held.
    Scenario s = ParseScenario(kKeyframes, "keys");
    // Held before the first key.
    SimulatorState before = Evaluate(s, 0.5, 0);
    EXPECT_NEAR(PositionOf(before.poses[0]).x, 0, kTolerance);
    EXPECT_NEAR(AnglesOf(before.poses[0]).yaw, 0, 0.01);
    // Half way from key 0 to key 1.
    SimulatorState mid = Evaluate(s, 2, 0);
    krnpose::Vec3 p = PositionOf(mid.poses[0]);
    // At 2 s half of the span from 1 to 3 has passed: half of (2, 4, -6) is (1, 2, -3), and half
    // of 90 degrees is 45.
    EXPECT_NEAR(p.x, 1, kTolerance);
    EXPECT_NEAR(p.y, 2, kTolerance);
    EXPECT_NEAR(p.z, -3, kTolerance);
    EXPECT_NEAR(AnglesOf(mid.poses[0]).yaw, 45, 0.01);
    // A quarter of the way: slerp turns at constant speed.
    EXPECT_NEAR(AnglesOf(Evaluate(s, 1.5, 0).poses[0]).yaw, 22.5, 0.01);
    // 170 to -170 goes the short way, through 180, not back through 0.
    double yaw = AnglesOf(Evaluate(s, 6, 0).poses[0]).yaw;
    // At 6 s the turn is half done and the yaw may come out as 180 or -180, which are the same
    // direction, so only its size is compared.
    EXPECT_NEAR(std::fabs(yaw), 180, 0.01);
    // Held after the last key.
    EXPECT_NEAR(AnglesOf(Evaluate(s, 9, 0).poses[0]).yaw, -170, 0.01);
}

TEST(Interpolation, NumberTracksAndEasings) {
    Scenario s = ParseScenario(kKeyframes, "keys");
    // The battery falls from 100 to 50 over 10 s, so half way, at 5 s, it is at 75.
    EXPECT_FLOAT_EQ(Evaluate(s, 0, 0).headset.batteryPercentage, 100);
    EXPECT_FLOAT_EQ(Evaluate(s, 5, 0).headset.batteryPercentage, 75);
    // A quarter of the span gives 3 * 0.0625 - 2 * 0.015625 = 0.15625 of 100. A linear track would
    // give 25 here; at the half way point below, both give 50, so this sample is the one that
    // tells them apart.
    EXPECT_FLOAT_EQ(Evaluate(s, 1, 0).controllers[0].status.batteryPercentage, 15.625f);  // smoothstep(0.25)
    EXPECT_FLOAT_EQ(Evaluate(s, 2, 0).controllers[0].status.batteryPercentage, 50);
    // Step: the earlier key holds until the next one.
    EXPECT_NEAR(PositionOf(Evaluate(s, 1.99, 0).poses[1]).x, 0, kTolerance);
    // At exactly the time of a key, that key already counts.
    EXPECT_NEAR(PositionOf(Evaluate(s, 2, 0).poses[1]).x, 1, kTolerance);
}

TEST(Interpolation, OrbitAndNod) {
    // Each motion has a period of 4 s, so whole seconds land on quarter turns, where the expected
    // values are easy to work out by hand.
    Scenario s = ParseScenario(R"({
      "headset": {"pose": {"nod": {"position": [0, 0.1, 0], "pitch": {"amplitude": 20, "period": 4}}}},
      "controllers": [{"pose": {"orbit": {"center": [1, 2, 3], "radius": 0.5, "period": 4, "turn": true}}},
                      {"pose": {"orbit": {"center": [0, 0, 0], "radius": 1, "period": 4, "clockwise": true, "phase": 0.25}}}]
    })",
                               "motions");
    // The pitch follows a sine: a quarter of the period gives the full +20, three quarters give
    // -20, and the position doesn't take part.
    EXPECT_NEAR(AnglesOf(Evaluate(s, 1, 0).poses[0]).pitch, 20, 0.01);
    EXPECT_NEAR(AnglesOf(Evaluate(s, 3, 0).poses[0]).pitch, -20, 0.01);
    EXPECT_NEAR(PositionOf(Evaluate(s, 3, 0).poses[0]).y, 0.1, kTolerance);
    // Starts in front of the center, a quarter turn later on its left.
    krnpose::Vec3 start = PositionOf(Evaluate(s, 0, 0).poses[1]);
    // In front means towards negative z: the center's z of 3 less the radius of 0.5 is 2.5, and x
    // stays at the center's 1.
    EXPECT_NEAR(start.x, 1, kTolerance);
    EXPECT_NEAR(start.z, 2.5, kTolerance);
    krnpose::Vec3 quarter = PositionOf(Evaluate(s, 1, 0).poses[1]);
    // Left means towards negative x: 1 - 0.5 = 0.5, while z is back at the center's 3 and y never
    // leaves its 2.
    EXPECT_NEAR(quarter.x, 0.5, kTolerance);
    EXPECT_NEAR(quarter.y, 2, kTolerance);
    EXPECT_NEAR(quarter.z, 3, kTolerance);
    // With "turn" set the yaw goes round with the orbit, so a quarter of the circle has turned it
    // by 90 degrees.
    EXPECT_NEAR(AnglesOf(Evaluate(s, 1, 0).poses[1]).yaw, 90, 0.01);
    // Clockwise with a quarter-turn phase starts on the right.
    krnpose::Vec3 right = PositionOf(Evaluate(s, 0, 0).poses[2]);
    // A phase of 0.25 is a quarter of a turn already done at time 0; clockwise from the front (0,
    // -1) that ends at x = 1, z = 0.
    EXPECT_NEAR(right.x, 1, kTolerance);
    EXPECT_NEAR(right.z, 0, kTolerance);
}

// The entries are chosen for their edges: intervals with and without an end, one that repeats,
// values other than 1, two entries for axis 16 that overlap from 1 to 1.5 s, and a name of 32
// characters that leaves no room for a NUL.
const char* kInputs = R"({
  "length": 10,
  "controllers": [
    {"renderModelName": "left",
     "buttons": [{"input": 0, "from": 1, "to": 2},
                 {"input": 9, "from": 0, "to": 0.5, "every": 2, "value": 2},
                 {"input": 16, "from": 3, "to": 4},
                 {"input": 17, "from": 3, "to": 4, "value": 255}],
     "touches": [{"input": 16, "from": 3}, {"input": 17, "from": 5, "to": 6}],
     "axes": [{"input": 16, "from": 0, "to": 2, "ramp": {"start": [-1, 0], "end": [1, 0.5]}},
              {"input": 16, "from": 1, "to": 1.5, "value": [0.25, 0.25]},
              {"input": 17, "from": 4, "circle": {"radius": 0.5, "period": 2}}]},
    {"renderModelName": "12345678901234567890123456789012",
     "buttons": [{"input": 5, "from": 0}]}
  ]
})";

// Checks which slot each input id lands in, and at which instants an interval begins, ends and
// repeats.
TEST(Inputs, IntervalsFillTheSlotsOfTheirInputIds) {
    Scenario s = ParseScenario(kInputs, "inputs");
    SimulatorState at0 = Evaluate(s, 0.25, 0);
    // At 0.25 s the repeating entry is within its first half second and gives its own value, 2. An
    // entry without a value, like input 5 on the other controller, gives 1.
    EXPECT_EQ(at0.controllers[0].pressed[9], 2);
    EXPECT_EQ(at0.controllers[0].pressed[0], 0);
    EXPECT_EQ(at0.controllers[1].pressed[5], 1);
    EXPECT_EQ(at0.controllers[1].pressed[0], 0);
    // [from, to): pressed at from, released at to.
    EXPECT_EQ(Evaluate(s, 1, 0).controllers[0].pressed[0], 1);
    EXPECT_EQ(Evaluate(s, 1.999, 0).controllers[0].pressed[0], 1);
    EXPECT_EQ(Evaluate(s, 2, 0).controllers[0].pressed[0], 0);
    // Repeated every 2 s.
    EXPECT_EQ(Evaluate(s, 0.6, 0).controllers[0].pressed[9], 0);
    // Times are taken modulo 2: 2.1 leaves 0.1 and 8.4 leaves 0.4, both under 0.5 and so pressed,
    // while 8.6 leaves 0.6 and is released.
    EXPECT_EQ(Evaluate(s, 2.1, 0).controllers[0].pressed[9], 2);
    EXPECT_EQ(Evaluate(s, 8.4, 0).controllers[0].pressed[9], 2);
    EXPECT_EQ(Evaluate(s, 8.6, 0).controllers[0].pressed[9], 0);
    // Ids 16 and 17 are slots 10 and 11 of pressed, 0 and 1 of touched and axes.
    SimulatorState at3 = Evaluate(s, 3.5, 0);
    EXPECT_EQ(at3.controllers[0].pressed[10], 1);
    EXPECT_EQ(at3.controllers[0].pressed[11], 255);
    EXPECT_EQ(at3.controllers[0].touched[0], 1);
    // Input 17 is pressed at 3.5 s but its touch begins only at 5 s: the two lists are
    // independent, and a press doesn't imply a touch.
    EXPECT_EQ(at3.controllers[0].touched[1], 0);
    EXPECT_EQ(Evaluate(s, 5.5, 0).controllers[0].touched[1], 1);
    EXPECT_EQ(Evaluate(s, 9.5, 0).controllers[0].touched[0], 1);  // open-ended
    // Names: NUL-ended, or 32 characters filling the field.
    EXPECT_STREQ(at0.controllers[0].renderModelName, "left");
    // This name has no terminator, so a string comparison would read on past the field; only the
    // 32 bytes are compared.
    EXPECT_EQ(std::memcmp(at0.controllers[1].renderModelName, "12345678901234567890123456789012", 32), 0);
}

TEST(Inputs, AxesRampCircleAndTheLaterEntryWins) {
    Scenario s = ParseScenario(kInputs, "inputs");
    AxisValue ramp = Evaluate(s, 0.5, 0).controllers[0].axes[0];
    // At 0.5 s a quarter of the 2 s ramp is done: x = -1 + 0.25 * 2 = -0.5 and y = 0.25 * 0.5 =
    // 0.125.
    EXPECT_NEAR(ramp.x, -0.5f, kTolerance);
    EXPECT_NEAR(ramp.y, 0.125f, kTolerance);
    AxisValue overridden = Evaluate(s, 1.2, 0).controllers[0].axes[0];
    // The ramp alone would give (0.2, 0.3) at 1.2 s. The second entry for the same input also
    // covers this moment, and it replaces the ramp's value; the two aren't added.
    EXPECT_FLOAT_EQ(overridden.x, 0.25f);
    EXPECT_FLOAT_EQ(overridden.y, 0.25f);
    AxisValue outside = Evaluate(s, 2.5, 0).controllers[0].axes[0];
    // After its interval an axis goes back to zero. It doesn't hold the ramp's end of (1, 0.5),
    // unlike a keyframe track, which keeps its last key.
    EXPECT_EQ(outside.x, 0.0f);
    EXPECT_EQ(outside.y, 0.0f);
    AxisValue circleStart = Evaluate(s, 4, 0).controllers[0].axes[1];
    // The circle begins at positive x. Half a second is a quarter of its 2 s period, which takes
    // it to positive y, so it runs counterclockwise.
    EXPECT_NEAR(circleStart.x, 0.5f, kTolerance);
    EXPECT_NEAR(circleStart.y, 0.0f, kTolerance);
    AxisValue circleQuarter = Evaluate(s, 4.5, 0).controllers[0].axes[1];
    EXPECT_NEAR(circleQuarter.x, 0.0f, kTolerance);
    EXPECT_NEAR(circleQuarter.y, 0.5f, kTolerance);
}

// The origin of a request is echoed in every pose, and its value decides whether the floor height
// is added.
TEST(Origins, EveryPoseCarriesTheOriginAskedForAndFloorLevelLifts) {
    Scenario s = ParseScenario(R"({"floorHeight": 1.25,
      "headset": {"pose": {"keyframes": [{"t": 0, "position": [0.5, 0.25, -1]}]}},
      "controllers": [{"pose": {"keyframes": [{"t": 0, "position": [0, -0.5, 0]}]}}]})",
                               "origins");
    // Only origin 1 adds the floor height. The values 0, -1 and 7 leave y alone, yet they come
    // back in the records unchanged, so an unknown origin isn't replaced by a known one.
    for (std::int32_t origin : {0, 1, -1, 7}) {
        SimulatorState state = Evaluate(s, 0, origin);
        for (const PoseRecord& pose : state.poses) EXPECT_EQ(pose.originModel, origin);
        double lift = origin == 1 ? 1.25 : 0;
        // With origin 1 the headset is at 0.25 + 1.25 = 1.5 and the controller at -0.5 + 1.25 =
        // 0.75; x is not touched by the lift.
        EXPECT_NEAR(PositionOf(state.poses[0]).y, 0.25 + lift, kTolerance) << origin;
        EXPECT_NEAR(PositionOf(state.poses[0]).x, 0.5, kTolerance);
        EXPECT_NEAR(PositionOf(state.poses[1]).y, -0.5 + lift, kTolerance);
    }
    // An absent controller: disconnected, all zero, identity pose.
    SimulatorState state = Evaluate(s, 0, 1);
    // The scenario names only one controller. The second stays at its defaults, and although
    // origin 1 was asked for, its y, which is element 7 of the matrix, isn't lifted either.
    EXPECT_EQ(state.controllers[1].status.connected, 0);
    EXPECT_EQ(state.controllers[1].status.batteryPercentage, 0.0f);
    EXPECT_EQ(state.poses[2].poseMatrix[0], 1.0f);
    EXPECT_EQ(state.poses[2].poseMatrix[7], 0.0f);
}

TEST(Looping, AScenarioStartsOverAfterItsLengthOrHoldsItsEnd) {
    Scenario s = ParseScenario(kKeyframes, "keys");
    // 30 s is three whole lengths of 10 s, so both times are the same moment of the loop.
    // Comparing the bytes covers all fields at once.
    for (double t : {0.3, 2.0, 4.7, 9.9}) {
        SimulatorState a = Evaluate(s, t, 0);
        SimulatorState b = Evaluate(s, t + 30, 0);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << t;
    }
    // With looping on, 10 s would be the start again, with a full battery. With it off, time stops
    // at the end, so 10 s and 123 s both give the last key's 50.
    s.loop = false;
    SimulatorState end = Evaluate(s, 10, 0);
    SimulatorState later = Evaluate(s, 123, 0);
    EXPECT_EQ(std::memcmp(&end, &later, sizeof end), 0);
    EXPECT_FLOAT_EQ(later.headset.batteryPercentage, 50);
}

// Within each loop type 3 falls at 1, 5 and 9 s. The repetition starts afresh with the loop, so
// after 9 s the next one is at 11 s and not at 13 s.
const char* kEvents = R"({
  "length": 10,
  "events": [{"at": 0, "type": 1},
             {"at": 2.5, "type": 2, "payload": [9, 8, 7]},
             {"at": 1, "every": 4, "type": 3}]
})";

// An occurrence holds an index into the scenario's events, not the event itself, so the type is
// looked up there. The order is the one in which EventsBetween returns them.
std::vector<std::int32_t> TypesBetween(const Scenario& s, double t0, double t1) {
    std::vector<std::int32_t> types;
    for (const devsim::EventOccurrence& o : devsim::EventsBetween(s, t0, t1)) types.push_back(s.events[o.index].type);
    return types;
}

TEST(Events, OccurInHalfOpenWindowsRepeatAndLoop) {
    Scenario s = ParseScenario(kEvents, "events");
    using V = std::vector<std::int32_t>;
    // A window leaves out its start and includes its end, so it has to begin before 0 to catch the
    // event at 0.
    EXPECT_EQ(TypesBetween(s, -1, 0), V({1}));
    EXPECT_EQ(TypesBetween(s, 0, 1), V({3}));  // (0, 1]: not the one at 0 again
    EXPECT_EQ(TypesBetween(s, 1, 2.5), V({2}));
    EXPECT_EQ(TypesBetween(s, 2.5, 9.99), V({3, 3}));  // at 5 and 9
    EXPECT_EQ(TypesBetween(s, 9.99, 10), V({1}));      // the next loop begins
    // Two loops: 0, 1, 2.5, 5 and 9 s, then 10, 11, 12.5, 15 and 19 s. The one at 20 s belongs to
    // the next window.
    EXPECT_EQ(TypesBetween(s, -1, 19.9), V({1, 3, 2, 3, 3, 1, 3, 2, 3, 3}));
    EXPECT_EQ(TypesBetween(s, 19.9, 20), V({1}));
    // A loop begins at 1000 s, so 1001 s is its first second.
    EXPECT_EQ(TypesBetween(s, 1000.5, 1001), V({3}));
    EXPECT_TRUE(TypesBetween(s, 3, 3).empty());
    std::vector<devsim::EventOccurrence> two = devsim::EventsBetween(s, 10, 13);
    ASSERT_EQ(two.size(), 2u);
    // The times count from the scenario's start and not from the loop's: 11 is 10 + 1 and 12.5 is
    // 10 + 2.5. The event at 10 s itself is left out as the window's start.
    EXPECT_DOUBLE_EQ(two[0].time, 11);
    EXPECT_DOUBLE_EQ(two[1].time, 12.5);
}

TEST(Events, EachGoesOutInOneReplyInOrderEvenWhenSeveralAreDue) {
    Scenario s = ParseScenario(kEvents, "events");
    // The server is never started: MakeReply is called directly with chosen times, so no socket or
    // real clock takes part.
    devsim::DeviceServer server(s, {});
    // Asks for several replies at the same moment and notes each one's event type, with -1 for a
    // reply without an event. The server remembers what it has handed out, so the calls below
    // build on each other and their times only go forward.
    auto serve = [&](double t, int replies) {
        std::vector<std::int32_t> types;
        for (int i = 0; i < replies; ++i) {
            SimulatorState reply = server.MakeReply(t, 0);
            types.push_back(reply.eventPending ? reply.event.type : -1);
        }
        return types;
    };
    using V = std::vector<std::int32_t>;
    // At 1 s the events at 0 and 1 are due at once: one per reply, in order.
    EXPECT_EQ(serve(1, 3), V({1, 3, -1}));
    EXPECT_EQ(serve(3, 2), V({2, -1}));
    SimulatorState none = server.MakeReply(3.5, 0);
    EXPECT_EQ(none.eventPending, 0);
    // A reply without an event carries a zeroed record, not the event of the reply before.
    EXPECT_EQ(none.event.type, 0);
    EXPECT_EQ(serve(5, 1), V({3}));
    // Across the loop's end: 9, then 10 (the next loop's 0) and 11 at once.
    EXPECT_EQ(serve(9.5, 1), V({3}));
    EXPECT_EQ(serve(11, 3), V({1, 3, -1}));
    SimulatorState last = server.MakeReply(12.5, 0);
    // The scenario gives three payload bytes, 9, 8 and 7; the bytes after them are zero.
    EXPECT_EQ(last.event.type, 2);
    EXPECT_EQ(last.event.payload[0], 9);
    EXPECT_EQ(last.event.payload[2], 7);
    EXPECT_EQ(last.event.payload[3], 0);
    // No request from 12.5 to 20: the event at 15 is older than a second
    // and dropped; those at 19 and 20 (the next loop's 0) go out.
    EXPECT_EQ(serve(20, 3), V({3, 1, -1}));
    // At 20 s the event at 19 s is exactly one second old and still goes out, so the limit itself
    // is included. Only the one at 15 s counts as dropped.
    EXPECT_EQ(server.Stats().eventsDropped, 1u);
}

// Checks the built-in scenario by its movement and not by exact values, so its numbers can be
// tuned as long as things still move.
TEST(DefaultScenario, EverythingMoves) {
    Scenario s = devsim::DefaultScenario();
    SimulatorState a = Evaluate(s, 0.25, 0);
    SimulatorState b = Evaluate(s, 1.25, 0);
    for (int i = 0; i < 3; ++i) {
        // Only the matrix is compared, since the origin is the same in both states by request.
        EXPECT_NE(std::memcmp(a.poses[i].poseMatrix, b.poses[i].poseMatrix, 64), 0) << "pose " << i;
    }
    EXPECT_NE(AnglesOf(a.poses[0]).yaw, AnglesOf(b.poses[0]).yaw);
    // The first controller's trigger (17) is pulled in the first half second of every two.
    EXPECT_NE(a.controllers[0].pressed[11], 0);
    // 1.25 s is in the released part of the 2 s cycle, and 2.25 s is in the pressed part of the
    // next one.
    EXPECT_EQ(b.controllers[0].pressed[11], 0);
    EXPECT_NE(Evaluate(s, 2.25, 0).controllers[0].pressed[11], 0);
    // Thumbsticks circle.
    EXPECT_NE(a.controllers[0].axes[0].x, b.controllers[0].axes[0].x);
    EXPECT_NE(a.controllers[1].axes[0].y, b.controllers[1].axes[0].y);
    // Batteries drain.
    EXPECT_GT(a.headset.batteryPercentage, Evaluate(s, 30, 0).headset.batteryPercentage);
    EXPECT_GT(a.controllers[1].status.batteryPercentage, Evaluate(s, 30, 0).controllers[1].status.batteryPercentage);
    EXPECT_STREQ(a.controllers[0].renderModelName, "korrin_controller_left");
    // An event every few seconds.
    EXPECT_GE(devsim::EventsBetween(s, -1, 6).size(), 3u);
    EXPECT_EQ(a.headset.connected, 1);
    // The second controller also has to be seen disconnecting, which the scenario shows at 42 s.
    EXPECT_EQ(Evaluate(s, 42, 0).controllers[1].status.connected, 0);
}

}  // namespace

namespace {

// Starting at 5 s makes the event at exactly 5 s the first one due. Those at 0, 1 and 2.5 s don't
// come first, and the second reply shows that nothing else is queued behind it.
TEST(Events, AServerStartedLaterOwesNoEarlierEvents) {
    devsim::Scenario s = devsim::ParseScenario(kEvents, "events");
    devsim::ServerOptions options;
    options.startAt = 5;
    devsim::DeviceServer server(s, options);
    SimulatorState first = server.MakeReply(5.2, 0);
    EXPECT_EQ(first.eventPending, 1);
    EXPECT_EQ(first.event.type, 3);  // the one at 5 itself, none before
    EXPECT_EQ(server.MakeReply(5.3, 0).eventPending, 0);
}

}  // namespace
