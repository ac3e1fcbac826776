// The scenario loader: the example and the built-in scenario load, and each
// kind of malformed file is refused with the file, the place and the fault.
#include "devsim_support.h"
#include "example_scenario.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using devsim::LoadScenarioFile;
using devsim::ParseScenario;
using devsim::ScenarioError;

// Goes through a real file rather than ParseScenario, so the message carries the file name that
// the cases expect in front. The same name is written anew for each case, so the text must be
// loaded before the next call.
std::string RefusalOf(const std::string& text) {
    devsimtest::WriteFile("case.json", text);
    try {
        LoadScenarioFile("case.json");
    } catch (const ScenarioError& e) {
        // Leaving the try block by this return means the last line is reached only when the loader
        // threw nothing.
        return e.what();
    }
    // No expected message can equal this, since each one begins with "case.json: ". A malformed
    // file that loads therefore fails its case with a readable difference.
    return "(accepted)";
}

// Checks one value or more from each part of the example, so a field that is parsed but stored in
// the wrong place shows up. The expected numbers belong to the text from ExampleScenarioText and
// must change together with it.
TEST(ScenarioLoader, ReadsTheExampleFile) {
    devsimtest::WriteFile("example.json", ExampleScenarioText());
    devsim::Scenario s = LoadScenarioFile("example.json");
    EXPECT_EQ(s.name, "example");
    EXPECT_EQ(s.length, 10);
    EXPECT_TRUE(s.loop);
    EXPECT_DOUBLE_EQ(s.floorHeight, 1.7);
    EXPECT_TRUE(s.headset.present);
    EXPECT_EQ(s.headset.pose.keys.size(), 4u);
    EXPECT_EQ(s.headset.pose.easing, devsim::Easing::Smooth);
    EXPECT_EQ(s.controllers[0].renderModelName, "example_left");
    // ASSERT rather than EXPECT: the lines below index up to buttons[2], which would read past the
    // end of a shorter list.
    ASSERT_EQ(s.controllers[0].buttons.size(), 3u);
    EXPECT_EQ(s.controllers[0].buttons[2].input, 9);
    EXPECT_EQ(s.controllers[0].buttons[2].value, 2);
    EXPECT_EQ(s.controllers[0].buttons[1].interval.every, 1);
    EXPECT_EQ(s.controllers[0].axes[1].kind, devsim::AxisInterval::Kind::Ramp);
    EXPECT_EQ(s.controllers[1].pose.kind, devsim::PoseTrack::Kind::Orbit);
    EXPECT_TRUE(s.controllers[1].pose.clockwise);
    EXPECT_EQ(s.controllers[1].degreeOfFreedom.At(2.5), 3);
    // This line and the next bracket a change of state: still 0 at 7.5, and already 1 at exactly
    // 8.0, so the moment 8.0 belongs to the later value.
    EXPECT_EQ(s.controllers[1].connected.At(7.5), 0);
    EXPECT_EQ(s.controllers[1].connected.At(8.0), 1);
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].type, 100);
    // The language sets the 24 bytes not listed here to zero. Comparing all 28 thus also proves
    // that the loader pads a short payload with zeros.
    const unsigned char deadbeef[28] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(std::memcmp(s.events[0].payload.data(), deadbeef, 28), 0);
    // The payload index counts from 0, so this is the fourth byte.
    EXPECT_EQ(s.events[1].payload[3], 4);
}

TEST(ScenarioLoader, ReadsTheBuiltInScenario) {
    devsim::Scenario s = devsim::DefaultScenario();
    EXPECT_EQ(s.name, "built-in default");
    EXPECT_EQ(s.length, 60);
    // Both flags share one check, so a failure doesn't tell which controller is absent.
    EXPECT_TRUE(s.controllers[0].present && s.controllers[1].present);
}

TEST(ScenarioLoader, FillsDefaultsForWhatIsLeftOut) {
    // The empty object is enough to make the first controller present; presence comes from the
    // entry in the array, not from its fields. The second argument stands in for the name that the
    // text leaves out.
    devsim::Scenario s = ParseScenario(R"({"controllers": [{}]})", "mini");
    EXPECT_EQ(s.name, "mini");
    // Length 0 is how a scenario without a length is stored. Such a scenario doesn't loop, and
    // asking it to is refused by the loop_without_length case.
    EXPECT_EQ(s.length, 0);
    EXPECT_FALSE(s.loop);
    EXPECT_DOUBLE_EQ(s.floorHeight, 1.6);
    EXPECT_FALSE(s.headset.present);
    ASSERT_TRUE(s.controllers[0].present);
    // The time 5 is arbitrary: with no tracks given, the defaults for connection, degree of
    // freedom and battery must hold at a moment other than the start too.
    EXPECT_EQ(s.controllers[0].connected.At(5), 1);
    EXPECT_EQ(s.controllers[0].degreeOfFreedom.At(5), 6);
    EXPECT_EQ(s.controllers[0].battery.At(5), 100);
    EXPECT_FALSE(s.controllers[1].present);
}

TEST(ScenarioLoader, NamesAFileThatCannotBeOpened) {
    try {
        LoadScenarioFile("no-such-scenario.json");
        // FAIL records the failure and returns from the test, so a loader that accepts the missing
        // file can't slip through to the end unnoticed.
        FAIL() << "accepted a missing file";
    } catch (const ScenarioError& e) {
        // rfind with start position 0 can match only at the very beginning, so this is a "starts
        // with" test. The rest of the message is left uncompared and is printed on failure.
        EXPECT_EQ(std::string(e.what()).rfind("no-such-scenario.json: cannot open: ", 0), 0u) << e.what();
    }
}

// One row of the refusal table. The members point at string literals, which live as long as the
// program, so copies of a row stay valid.
struct Malformed {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* what;
    const char* text;
    const char* message;  // after "case.json: "
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Malformed. Without it a failing case would be shown as raw bytes.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.what; }

class ScenarioRefusal : public testing::TestWithParam<Malformed> {};

// Compares the whole message, not a part of it. Any change to the loader's wording, to a list of
// known fields or to the way numbers are printed has to be made in the table as well.
TEST_P(ScenarioRefusal, NamesFilePlaceAndFault) {
    EXPECT_EQ(RefusalOf(GetParam().text), std::string("case.json: ") + GetParam().message);
}

// Array places count from 0, while lines, columns and characters of a hex string count from 1: in
// "01zz" the first bad digit is character 3. A syntax column is that of the last character of the
// offending token: in syntax_line, "loop" fills columns 3 to 8, so column 8 is reported. Field
// names are case-sensitive, so "To" is unknown beside "to". Empty values still count as given:
// two_motions and payload_both are refused for giving both, not for what the values hold. Each
// text should hold one fault, or the case depends on the order of the loader's checks.
const Malformed kMalformed[] = {
    {"syntax", R"({"length": 5,})",
     "line 1, column 14: not valid JSON: syntax error while parsing object key - unexpected '}'; expected string "
     "literal"},
    {"syntax_line", "{\n  \"length\": 5\n  \"loop\": true\n}",
     "line 3, column 8: not valid JSON: syntax error while parsing object - unexpected string literal; expected '}'"},
    {"top_level", "[1, 2]", "top level: expected an object, got an array"},
    {"unknown_top", R"({"lenght": 5})",
     "lenght: unknown field (known here: name, length, loop, floorHeight, headset, controllers, events, comment)"},
    {"unknown_nested",
     R"({"controllers": [{}, {"buttons": [{"input": 1, "from": 0}, {"input": 1, "from": 0, "To": 2}]}]})",
     "controllers[1].buttons[1].To: unknown field (known here: input, from, to, every, value, comment)"},
    {"headset_has_no_buttons", R"({"headset": {"buttons": []}})",
     "headset.buttons: unknown field (known here: connected, degreeOfFreedom, battery, pose, comment)"},
    {"wrong_type",
     R"({"controllers": [{}, {"buttons": [{"input": 0, "from": 0}, {"input": 0, "from": 1}, {"input": 0, "from": "2"}]}]})",
     "controllers[1].buttons[2].from: expected a number, got a string"},
    {"missing", R"({"controllers": [{"buttons": [{"input": 0, "to": 1}]}]})",
     "controllers[0].buttons[0].from: missing"},
    {"button_without_slot", R"({"controllers": [{"buttons": [{"input": 12, "from": 0}]}]})",
     "controllers[0].buttons[0].input: input 12 has no button slot: use 0-9, 16 or 17"},
    {"touch_without_slot", R"({"controllers": [{"touches": [{"input": 3, "from": 0}]}]})",
     "controllers[0].touches[0].input: input 3 has no touch slot: use 16 or 17"},
    {"axis_without_slot", R"({"controllers": [{"axes": [{"input": 0, "from": 0, "value": [0, 0]}]}]})",
     "controllers[0].axes[0].input: input 0 has no axis: use 16 or 17"},
    {"to_before_from", R"({"controllers": [{"buttons": [{"input": 0, "from": 2, "to": 1}]}]})",
     "controllers[0].buttons[0].to: must be after from (2), got 1"},
    {"every_too_short", R"({"controllers": [{"buttons": [{"input": 0, "from": 0, "to": 1, "every": 0.5}]}]})",
     "controllers[0].buttons[0].every: repeats every 0.5 s but lasts 1 s: every must be at least to - from"},
    {"every_without_to", R"({"controllers": [{"buttons": [{"input": 0, "from": 0, "every": 2}]}]})",
     "controllers[0].buttons[0].every: a repeated interval needs to"},
    {"byte_too_big", R"({"controllers": [{"buttons": [{"input": 0, "from": 0, "value": 256}]}]})",
     "controllers[0].buttons[0].value: out of range 0 to 255 (got 256)"},
    {"negative_time", R"({"controllers": [{"touches": [{"input": 16, "from": -1}]}]})",
     "controllers[0].touches[0].from: a time can't be negative (got -1)"},
    {"keyframes_out_of_order",
     R"({"headset": {"pose": {"keyframes": [{"t": 2, "position": [0, 0, 0]}, {"t": 1, "position": [0, 0, 0]}]}}})",
     "headset.pose.keyframes[1].t: keyframe times must increase: 1 does not come after 2"},
    {"no_keyframes", R"({"headset": {"battery": {"keyframes": []}}})",
     "headset.battery.keyframes: needs at least one keyframe"},
    {"two_motions", R"({"headset": {"pose": {"keyframes": [], "orbit": {}}}})",
     "headset.pose.orbit: give one of keyframes, orbit or nod, not both keyframes and orbit"},
    {"no_motion", R"({"headset": {"pose": {}}})", "headset.pose: needs one of keyframes, orbit or nod"},
    {"short_vector", R"({"headset": {"pose": {"keyframes": [{"t": 0, "position": [0, 0]}]}}})",
     "headset.pose.keyframes[0].position: expected an array of 3 numbers [x, y, z], got an array of 2"},
    {"euler_and_quaternion",
     R"({"headset": {"pose": {"keyframes": [{"t": 0, "position": [0, 0, 0], "euler": [0, 0, 0], "quaternion": [1, 0, 0, 0]}]}}})",
     "headset.pose.keyframes[0].quaternion: give either euler or quaternion, not both"},
    {"zero_quaternion",
     R"({"headset": {"pose": {"keyframes": [{"t": 0, "position": [0, 0, 0], "quaternion": [0, 0, 0, 0]}]}}})",
     "headset.pose.keyframes[0].quaternion: a zero quaternion is no rotation"},
    {"orbit_period", R"({"controllers": [{"pose": {"orbit": {"center": [0, 0, 0], "radius": 1, "period": 0}}}]})",
     "controllers[0].pose.orbit.period: must be greater than 0 (got 0)"},
    {"nod_field",
     R"({"headset": {"pose": {"nod": {"position": [0, 0, 0], "yaw": {"amplitude": 5, "period": 2, "speed": 1}}}}})",
     "headset.pose.nod.yaw.speed: unknown field (known here: amplitude, period, phase, comment)"},
    {"interpolation", R"({"headset": {"battery": {"keyframes": [{"t": 0, "value": 1}], "interpolation": "cubic"}}})",
     "headset.battery.interpolation: unknown interpolation \"cubic\" (known: linear, step, smooth)"},
    {"connected_type", R"({"headset": {"connected": "yes"}})",
     "headset.connected: expected true, false or a byte 0-255, got a string"},
    {"connected_interval_value", R"({"headset": {"connected": {"intervals": [{"from": 1, "to": 2}]}}})",
     "headset.connected.intervals[0].value: missing"},
    {"dof_range", R"({"headset": {"degreeOfFreedom": 3000000000}})",
     "headset.degreeOfFreedom: out of range 0 to 2147483647 (got 3000000000)"},
    {"dof_negative", R"({"headset": {"degreeOfFreedom": -1}})",
     "headset.degreeOfFreedom: out of range 0 to 2147483647 (got -1)"},
    {"dof_negative_interval",
     R"({"controllers": [{"degreeOfFreedom": {"value": 6, "intervals": [{"from": 1, "to": 2, "value": -3}]}}]})",
     "controllers[0].degreeOfFreedom.intervals[0].value: out of range 0 to 2147483647 (got -3)"},
    {"battery_above_100", R"({"headset": {"battery": 100.5}})", "headset.battery: out of range 0 to 100 (got 100.5)"},
    {"battery_keyframe_negative",
     R"({"controllers": [{}, {"battery": {"keyframes": [{"t": 0, "value": 50}, {"t": 1, "value": -5}]}}]})",
     "controllers[1].battery.keyframes[1].value: out of range 0 to 100 (got -5)"},
    {"orbit_radius", R"({"controllers": [{"pose": {"orbit": {"center": [0, 0, 0], "radius": -0.4, "period": 6}}}]})",
     "controllers[0].pose.orbit.radius: can't be negative (got -0.4)"},
    {"circle_radius",
     R"({"controllers": [{"axes": [{"input": 16, "from": 0, "circle": {"radius": -1, "period": 4}}]}]})",
     "controllers[0].axes[0].circle.radius: can't be negative (got -1)"},
    {"dof_fraction", R"({"headset": {"degreeOfFreedom": 6.5}})",
     "headset.degreeOfFreedom: expected an integer, got a number with a fraction"},
    {"long_name", R"({"controllers": [{"renderModelName": "123456789012345678901234567890123"}]})",
     "controllers[0].renderModelName: at most 32 bytes (got 33)"},
    {"three_controllers", R"({"controllers": [{}, {}, {}]})", "controllers: at most 2 controllers (got 3)"},
    {"axis_kinds",
     R"({"controllers": [{"axes": [{"input": 16, "from": 0, "value": [0, 0], "circle": {"period": 1}}]}]})",
     "controllers[0].axes[0]: give exactly one of value, ramp or circle"},
    {"ramp_without_end",
     R"({"controllers": [{"axes": [{"input": 16, "from": 0, "ramp": {"start": [0, 0], "end": [1, 1]}}]}]})",
     "controllers[0].axes[0].to: a ramp needs an end: give to"},
    {"long_payload",
     R"({"events": [{"at": 0, "type": 1, "payload": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}]})",
     "events[0].payload: at most 28 bytes (got 29)"},
    {"payload_byte", R"({"events": [{"at": 0, "type": 1, "payload": [1, 2, 3, 256]}]})",
     "events[0].payload[3]: out of range 0 to 255 (got 256)"},
    {"payload_hex", R"({"events": [{"at": 0, "type": 1, "payloadHex": "01zz"}]})",
     "events[0].payloadHex: not a hex digit at character 3"},
    {"payload_both", R"({"events": [{"at": 0, "type": 1, "payload": [], "payloadHex": ""}]})",
     "events[0].payloadHex: give either payload or payloadHex, not both"},
    {"event_type", R"({"events": [{"at": 0, "type": 1.5}]})",
     "events[0].type: expected an integer, got a number with a fraction"},
    {"event_beyond_length", R"({"length": 10, "events": [{"at": 12, "type": 1}]})",
     "events[0].at: time 12 is not within the scenario's length 10"},
    {"event_at_loop_end", R"({"length": 10, "events": [{"at": 10, "type": 1}]})",
     "events[0].at: time 10 is not within the scenario's length 10"},
    {"keyframe_beyond_length",
     R"({"length": 10, "headset": {"battery": {"keyframes": [{"t": 0, "value": 1}, {"t": 11, "value": 2}]}}})",
     "headset.battery.keyframes[1].t: time 11 is not within the scenario's length 10"},
    {"loop_without_length", R"({"loop": true})", "loop: a scenario without a length can't loop: give length"},
    {"comment_type", R"({"headset": {"comment": 5}})", "headset.comment: expected a string, got a number"},
};

// The generator turns the row's first member into the test name, so one case can be picked by
// filter, such as Cases/ScenarioRefusal.NamesFilePlaceAndFault/dof_range. Without it the cases
// would be numbered, and inserting a row would rename those after it.
INSTANTIATE_TEST_SUITE_P(Cases, ScenarioRefusal, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.what); });

// Counterpart of event_at_loop_end, where the same event at 10 of 10 is refused. There "loop" is
// left out and the scenario is treated as looping, so its end is the start of the next round. Here
// "loop": false makes the end a moment that is reached and held, so it must be spelled out for the
// event to be accepted.
TEST(ScenarioLoader, AcceptsAnEventAtTheEndOfAHeldScenario) {
    devsim::Scenario s = ParseScenario(R"({"length": 10, "loop": false, "events": [{"at": 10, "type": 1}]})", "held");
    EXPECT_FALSE(s.loop);
    EXPECT_EQ(s.events.size(), 1u);
}

}  // namespace
