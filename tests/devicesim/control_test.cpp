// Live control of the simulator, as the browser page drives it: held values
// override the scenario in every reply until released, bad messages are
// refused and change nothing, the playback pauses and seeks (and the events
// follow a seek), events and faults on demand.
#include "control.h"
#include "control_messages.h"
#include "names.h"
#include "devsim_support.h"
#include "recording.h"
#include "replay_playback.h"
#include "server.h"
#include "ui_page.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using nlohmann::json;

// The numbers here are what later checks lean on: the headset rests at y 0.5, the floor lies 2
// below eye level, controller0 presses input 3 and tilts input 16, controller1 is left at its
// defaults, and events of type 5 and 6 fall due at 0.5 and 2. Changing a value or a time breaks
// expectations in several tests.
const char* kScenario = R"({
  "length": 10, "floorHeight": 2,
  "headset": {"battery": 55, "pose": {"keyframes": [{"t": 0, "position": [0, 0.5, 0]}]}},
  "controllers": [{"renderModelName": "left", "buttons": [{"input": 3, "from": 0}],
                   "axes": [{"input": 16, "from": 0, "value": [0.25, 0.5]}]}, {}],
  "events": [{"at": 0.5, "type": 5}, {"at": 2, "type": 6}]
})";

// A timeline the test sets by hand, standing in for the scenario clock or
// a replay.
class PinnedPlayback : public devsim::Playback {
public:
    // Starts between the two scenario events, so a fresh Rig already owes the event at 0.5 and
    // does not yet owe the one at 2. Time stands still until a test assigns it or sends a seek or
    // step, which is what lets two replies be compared exactly.
    double now = 1;
    bool paused = false;
    // The count lets a jump be told from ordinary progress. Assigning now directly leaves it
    // alone, so to the server that looks like time passing.
    std::uint64_t seeks = 0;
    double Now() const override { return now; }
    void Pause() override { paused = true; }
    void Resume() override { paused = false; }
    // Leaves paused as it was, since a seek keeps the running or paused state.
    void Seek(double t) override {
        now = t;
        ++seeks;
    }
    // Pauses but leaves seeks alone: events between the old and the new time are then still owed,
    // whereas a seek would skip them.
    void Step(double seconds) override {
        paused = true;
        now += seconds;
    }
    bool Paused() const override { return paused; }
    std::uint64_t Seeks() const override { return seeks; }
};

// Joins a scenario, a hand-set timeline, a control and a server. Member order matters: control is
// initialised from playback, so playback must be declared first. The server shares the same
// control, so what a message changes shows in the next reply.
struct Rig {
    devsim::Scenario scenario = devsim::ParseScenario(kScenario, "control");
    std::shared_ptr<PinnedPlayback> playback = std::make_shared<PinnedPlayback>();
    std::shared_ptr<devsim::Control> control = std::make_shared<devsim::Control>(playback);
    std::unique_ptr<devsim::DeviceServer> server;

    Rig() {
        devsim::ServerOptions options;
        options.control = control;
        server = std::make_unique<devsim::DeviceServer>(scenario, options);
    }
    // Goes through text both ways, so the parser and the answer's encoding are exercised as they
    // would be for the page. It can carry only valid JSON; tests of malformed text call
    // HandleControlMessage directly.
    json Send(const json& message) { return json::parse(devsim::HandleControlMessage(message.dump(), *control)); }
    // Takes the time from the server, which follows the playback, and builds the reply in the
    // process without a connection. Each call can use up one pending event, so calling it twice is
    // not the same as reading one reply twice.
    SimulatorState Reply(std::int32_t origin = 0) { return server->MakeReply(server->RunningTime(), origin); }
};

// Clears the event from a copy so that two states can be compared with memcmp. An event goes out
// in one reply and is gone from the next, so otherwise equal states could differ there. The whole
// record is zeroed because memcmp looks at each byte, even when eventPending is 0.
SimulatorState Without(SimulatorState s) {
    s.eventPending = 0;
    std::memset(&s.event, 0, sizeof s.event);
    return s;
}

TEST(Control, HeldValuesOverrideTheScenarioInEveryReply) {
    Rig rig;
    // One message for each kind of value that can be held, spread over the three devices. All are
    // sent before any reply is looked at, so the checks also show that holding one value does not
    // disturb another.
    for (const json& m : {
             json{{"type", "pose"},
                  {"device", "controller0"},
                  {"position", {0.1, -0.2, -0.3}},
                  {"quaternion", {1, 0, 0, 0}}},
             json{{"type", "button"}, {"device", "controller1"}, {"input", 17}, {"value", 1}},
             json{{"type", "button"}, {"device", "controller0"}, {"input", 3}, {"value", false}},
             json{{"type", "touch"}, {"device", "controller0"}, {"input", 16}, {"value", 200}},
             json{{"type", "axis"}, {"device", "controller1"}, {"input", 17}, {"value", {-1, 0.75}}},
             json{{"type", "battery"}, {"device", "headset"}, {"value", 12.5}},
             json{{"type", "connected"}, {"device", "controller0"}, {"value", false}},
             json{{"type", "dof"}, {"device", "controller1"}, {"value", 3}},
         }) {
        json answer = rig.Send(m);
        EXPECT_EQ(answer["type"], "ack") << m.dump() << " -> " << answer.dump();
    }
    for (int k = 0; k < 2; ++k) {  // held, not a one-off
        SimulatorState r = rig.Reply();
        // The pose is a matrix stored in rows of four, so x, y and z of the position sit at 3, 7
        // and 11. Index 0 of poses is the headset, which puts controller0 at 1, while controllers
        // counts from controller0 at 0.
        EXPECT_FLOAT_EQ(r.poses[1].poseMatrix[3], 0.1f);
        EXPECT_FLOAT_EQ(r.poses[1].poseMatrix[7], -0.2f);
        EXPECT_FLOAT_EQ(r.poses[1].poseMatrix[11], -0.3f);
        EXPECT_FLOAT_EQ(r.poses[0].poseMatrix[7], 0.5f);  // the headset still plays the scenario
        // Pressed slots are packed, not indexed by id: input 3 is slot 3 but input 17 is slot 11.
        // Touch and axis arrays start at input 16 instead, so 16 is index 0 and 17 is index 1.
        EXPECT_EQ(r.controllers[1].pressed[11], 1);       // input 17
        EXPECT_EQ(r.controllers[0].pressed[3], 0);        // held released over the scenario's press
        EXPECT_EQ(r.controllers[0].touched[0], 200);
        EXPECT_FLOAT_EQ(r.controllers[1].axes[1].x, -1.0f);
        EXPECT_FLOAT_EQ(r.controllers[1].axes[1].y, 0.75f);
        // The touch on this same input is held, yet its axis still comes from the scenario: each
        // kind of value is held on its own, not the input as a whole.
        EXPECT_FLOAT_EQ(r.controllers[0].axes[0].x, 0.25f);  // not held: the scenario's
        EXPECT_FLOAT_EQ(r.headset.batteryPercentage, 12.5f);
        EXPECT_EQ(r.controllers[0].status.connected, 0);
        EXPECT_EQ(r.controllers[1].status.degreeOfFreedom, 3);
    }
    // A held pose is in eye-level coordinates: the floor origin lifts it.
    EXPECT_FLOAT_EQ(rig.Reply(1).poses[1].poseMatrix[7], 1.8f);

    EXPECT_EQ(rig.Send({{"type", "release"}, {"device", "controller1"}, {"what", "button"}, {"input", 17}})["type"],
              "ack");
    // The scenario gives controller1 no buttons, so once released the slot falls back to 0.
    EXPECT_EQ(rig.Reply().controllers[1].pressed[11], 0);
    EXPECT_EQ(rig.Send({{"type", "release"}, {"what", "all"}})["type"], "ack");
    SimulatorState released = Without(rig.Reply());
    // The expected state is computed straight from the scenario at the same time and origin,
    // bypassing the control. Comparing all bytes catches a held value that "all" missed, even in a
    // field this test does not name.
    SimulatorState scenario = devsim::Evaluate(rig.scenario, rig.playback->now, 0);
    EXPECT_EQ(std::memcmp(&released, &scenario, sizeof released), 0) << "released, the scenario plays again";
}

TEST(Control, BadMessagesAreRefusedAndChangeNothing) {
    // Each row pairs the raw text sent with a fragment that must appear somewhere in the error
    // message, so wording outside the fragment may change freely. Number rows sit just past a
    // limit or where a conversion could hide the error: 18446744073709551615 is the largest
    // unsigned 64-bit value and would turn into -1 if read as signed, and 17.0 is refused as an
    // input id although it equals 17.
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        // Text that is not JSON says where it stopped; JSON of another shape says so.
        {"not json", "not JSON: line 1, column 2: syntax error while parsing value - invalid literal"},
        {R"({"type": "step", "seconds": 1)",
         "not JSON: line 1, column 30: syntax error while parsing object - unexpected end of input"},
        {"", "not JSON: line 1, column 1: syntax error while parsing value - unexpected end of input"},
        {"[1, 2]", "not a JSON object"},
        {R"({"device": "controller0"})", "?: type: missing"},
        {R"({"type": 5})", "?: type: must be a text"},
        {R"({"type": "teleport"})", "unknown message type \"teleport\" (known: pose,"},
        // Devices go by name; an old script's number is refused with the names.
        {R"({"type": "pose", "device": 1, "position": [0, 0, 0]})",
         "pose: device: must be a device's name: headset, controller0, controller1"},
        {R"({"type": "pose", "device": "controller2", "position": [0, 0, 0]})",
         "unknown device \"controller2\" (the devices are headset, controller0, controller1)"},
        {R"({"type": "pose", "device": "headset", "position": [0, 0]})", "pose: position: must be [x, y, z]"},
        {R"({"type": "pose", "device": "headset", "position": [0, 11, 0]})",
         "pose: position[1]: must be a number from -10 to 10"},
        {R"({"type": "pose", "device": "headset", "position": [0, 0, 0], "quaternion": [0, 0, 0, 0]})",
         "quaternion: must be a rotation"},
        {R"({"type": "pose", "device": "headset", "position": [0, 0, 0], "euler": [0, 0]})",
         "euler: must be [yaw, pitch, roll]"},
        {R"({"type": "pose", "device": "headset", "position": [0, 0, 0], "euler": [0, 0, 0], "quaternion": [1, 0, 0, 0]})",
         "not both"},
        {R"({"type": "pose", "device": "headset", "position": ["a", 0, 0]})", "position[0]: must be a number"},
        {R"({"type": "pose", "device": "headset", "positon": [0, 0, 0]})",
         "pose: positon: unknown field (known here: type, device, position, quaternion, euler)"},
        {R"({"type": "button", "device": "headset", "input": 1, "value": 1})",
         "button: device: the headset has no inputs"},
        {R"({"type": "button", "device": "controller0", "input": 12, "value": 1})",
         "button: input: must be one of menu (0), primary (1),"},
        {R"({"type": "button", "device": "controller0", "input": "trigga", "value": 1})",
         "trigger (17) (a name or its id)"},
        {R"({"type": "button", "device": "controller0", "input": 17.0, "value": 1})", "button: input: must be one of"},
        {R"({"type": "button", "device": "controller0", "input": 1, "value": 256})",
         "button: value: must be from 0 to 255"},
        {R"({"type": "button", "device": "controller0", "input": 1, "value": -1})", "from 0 to 255"},
        {R"({"type": "button", "device": "controller0", "input": 1, "value": 18446744073709551615})", "from 0 to 255"},
        {R"({"type": "button", "device": "controller0", "input": 1, "value": "on"})",
         "must be true, false or a whole number"},
        {R"({"type": "touch", "device": "controller0", "input": "grip", "value": 1})",
         "touch: input: touch and axes are on thumbstick (16), trigger (17)"},
        {R"({"type": "axis", "device": "controller1", "input": 16, "value": [1.5, 0]})",
         "axis: value[0]: must be a number from -1 to 1"},
        {R"({"type": "axis", "device": "controller1", "input": 16, "value": 0.5})", "[x, y]"},
        {R"({"type": "battery", "device": "headset", "value": 101})", "battery: value: must be a number from 0 to 100"},
        {R"({"type": "battery", "device": "headset", "value": "full"})", "must be a number"},
        {R"({"type": "dof", "device": "headset", "value": 7})", "dof: value: must be from 0 to 6"},
        {R"({"type": "connected", "device": "headset"})", "connected: value: missing"},
        {R"({"type": "release", "device": "controller0", "what": "everything"})", "release: what: must be"},
        {R"({"type": "release", "device": "headset", "what": "button"})", "headset has no inputs"},
        {R"({"type": "release", "device": "headset", "what": "pose", "input": 17})", "release: input: unknown field"},
        {R"({"type": "event", "eventType": 2147483648})", "event: eventType: must be from -2147483648 to 2147483647"},
        {R"({"type": "event", "eventType": 1, "payloadHex": "abc"})", "even number"},
        {R"({"type": "event", "eventType": 1, "payloadHex": "zz"})", "not a hex digit"},
        {R"({"type": "fault", "fault": "melt", "on": true})", "fault: fault: must be hang, reset, pieces or pause"},
        {R"({"type": "fault", "fault": "hang", "on": 1})", "fault: on: must be true or false"},
        {R"({"type": "fault", "fault": "hang", "on": true, "ms": 5})", "fault: ms: unknown field"},
        {R"({"type": "playback", "action": "rewind"})", "pause, resume or seek"},
        {R"({"type": "playback", "action": "seek", "time": -1})", "playback: time: must be a number from 0 to"},
        {R"({"type": "playback", "action": "seek", "time": 1e300})", "from 0 to"},
        {R"({"type": "step", "seconds": -0.5})", "step: seconds: must be a number from 0 to 86400"},
        {R"({"type": "step"})", "step: seconds: missing"},
        // A field the kind of message does not use means something it would
        // not do.
        {R"({"type": "release", "what": "all", "device": "junk"})",
         "release: device: unknown field (known here: type, what)"},
        {R"({"type": "release", "what": "pose", "device": "controller0", "input": 16})",
         "release: input: unknown field"},
        {R"({"type": "button", "device": "controller0", "input": 1, "value": 1, "values": 2})",
         "button: values: unknown field"},
        {R"({"type": "pose", "device": "controller0", "position": [0, 0, 0], "orientation": [1, 0, 0, 0]})",
         "pose: orientation: unknown field"},
        {R"({"type": "playback", "action": "pause", "time": 3})",
         "playback: time: unknown field (known here: type, action)"},
        {R"({"type": "fault", "fault": "hang", "on": true, "device": "controller0"})", "fault: device: unknown field"},
        {R"({"type": "event", "eventType": 1, "payload": "00"})", "event: payload: unknown field"},
        // JSON with no byte-order mark before it.
        {"\xEF\xBB\xBF{\"type\": \"release\", \"what\": \"all\"}", "byte-order mark"},
    };
    Rig rig;
    // Something held already, to see that a refusal leaves it.
    ASSERT_EQ(rig.Send({{"type", "battery"}, {"device", "controller0"}, {"value", 40}})["type"], "ack");
    // Read after the battery message, which is a change itself; from here on the version must stay
    // put.
    std::uint64_t version = rig.control->Version();
    // This first reply at time 1 carries the event due at 0.5 and the later one does not, which is
    // why both pass through Without before they are compared.
    SimulatorState before = Without(rig.Reply());
    for (const auto& c : cases) {
        // The text goes in as it stands, since rows such as "not json" or the empty text could not
        // pass through Send, which starts from a parsed value.
        json answer = json::parse(devsim::HandleControlMessage(c.text, *rig.control));
        EXPECT_EQ(answer["type"], "error") << c.text;
        // The empty default makes an answer without a message fail this check with the text
        // printed, instead of throwing and ending the test at that row.
        EXPECT_NE(answer.value("message", "").find(c.says), std::string::npos) << c.text << " -> " << answer.dump();
    }
    EXPECT_EQ(rig.control->Version(), version);
    SimulatorState after = Without(rig.Reply());
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // The playback lies outside the reply comparison, so it is checked directly. The row that
    // sends "pause" with a stray time, for example, must be refused before the pause takes effect.
    EXPECT_FALSE(rig.playback->paused);
    EXPECT_EQ(rig.playback->seeks, 0u);
    // The page matches answers to what it sent by their id.
    json answer = json::parse(
        devsim::HandleControlMessage(R"({"type": "dof", "device": "headset", "value": 9, "id": 41})", *rig.control));
    // The id comes back on a refusal as well as on an ack, so the sender can tell which of several
    // messages failed.
    EXPECT_EQ(answer["id"], 41);
    EXPECT_EQ(rig.Send({{"type", "dof"}, {"device", "headset"}, {"value", 3}, {"id", 42}})["id"], 42);
}

TEST(Control, ARefusalQuotesOnlyAShortPrefixOfWhatItRefuses) {
    Rig rig;
    // A page that sends the longest messages the server takes must not get
    // back more than it sent (each refusal once quoted its text three times).
    const struct {
        // A std::string because the texts are built to a length. The first is 16364 characters,
        // which with the 11 around it makes a message of 16375 bytes, just under 16 KiB. In the
        // second, the two-byte character takes bytes 40 and 41, so a cut after exactly 40 bytes
        // would split it.
        std::string type;
        const char* starts;
    } cases[] = {
        {std::string(16 * 1024 - 20, 'x'), "xxxxxxxxxx"},
        // Cut at a character, not inside one: "\u00e9" is two bytes.
        {std::string(39, 'a') + "\xC3\xA9" + std::string(1000, 'b'), "aaaaaaaaa"},
    };
    for (const auto& c : cases) {
        std::string text = json{{"type", c.type}}.dump();
        std::string answer = devsim::HandleControlMessage(text, *rig.control);
        EXPECT_LT(answer.size(), 300u) << answer.substr(0, 300);
        // Parsing is a check too: the JSON parser rejects invalid UTF-8, so an answer holding half
        // a character would not get past this line.
        json parsed = json::parse(answer);
        EXPECT_EQ(parsed["type"], "error");
        std::string message = parsed["message"];
        EXPECT_NE(message.find(std::string("unknown message type \"") + c.starts), std::string::npos) << message;
        // These three bytes are U+FFFD, the character commonly substituted for invalid UTF-8.
        // Finding it would mean the quote was cut inside a character and then patched up.
        EXPECT_EQ(message.find("\xEF\xBF\xBD"), std::string::npos) << "no broken character in " << message;
    }
}

TEST(Control, EventsDueWhileNoHostAskedForASecondArePlayedOutOnlyIfSentByHand) {
    Rig rig;
    rig.playback->now = 0.1;
    // This reply fixes the time of the last request at 0.1. Without it the server would have no
    // earlier request from which to measure the gap to 5.
    EXPECT_EQ(rig.Reply().eventPending, 0);
    EventRecord sent{};
    sent.type = -3;
    rig.control->QueueEvent(sent);
    // No request for 4.9 s of play time: the scenario's events at 0.5 and
    // 2 are older than a second by then and dropped; the one sent by hand
    // waits for a host however long it takes.
    rig.playback->now = 5;
    SimulatorState r = rig.Reply();
    ASSERT_EQ(r.eventPending, 1);
    EXPECT_EQ(r.event.type, -3);
    EXPECT_EQ(rig.Reply().eventPending, 0);
    // The events of type 5 and 6, then 4.5 s and 3 s old. The one queued by hand is not counted,
    // as it was delivered.
    EXPECT_EQ(rig.server->Stats().eventsDropped, 2u);
    // Play time is what counts, not wall time: back to 0.25 and a host
    // that asks again only when the clock has moved to 2.2 (a paused or
    // stepped clock, however long that took) gets the event at 2, due 0.2
    // before, but not the one at 0.5.
    rig.Send({{"type", "playback"}, {"action", "seek"}, {"time", 0.25}});
    // The reply right after the seek lets the server take up the new position, so both scenario
    // events lie ahead again.
    EXPECT_EQ(rig.Reply().eventPending, 0);
    rig.playback->now = 2.2;
    r = rig.Reply();
    ASSERT_EQ(r.eventPending, 1);
    EXPECT_EQ(r.event.type, 6);
    EXPECT_EQ(rig.Reply().eventPending, 0);
    // One more than before: at 2.2 the event at 0.5 is 1.7 s old and is dropped again, while the
    // one at 2 is still fresh enough to send. The count runs on across the seek.
    EXPECT_EQ(rig.server->Stats().eventsDropped, 3u);
}

TEST(Control, AHostAskingEveryCycleGetsEveryEventEvenInABurst) {
    // Twenty events at one moment go out one a reply over twenty replies
    // 0.2 s apart: a host was asking, so none is too old, however long the
    // queue takes.
    std::string events;
    // The type is the event's place in the list, so the types received later show the order as
    // well as the number.
    for (int i = 0; i < 20; ++i)
        events += std::string(i ? "," : "") + R"({"at": 1, "type": )" + std::to_string(i) + "}";
    devsim::ServerOptions options;
    double now = 0;
    // Captures now by reference, so the server's own clock and the time passed to MakeReply stay
    // the same as the loop moves on. The lambda must not outlive now.
    options.clock = [&now] { return now; };
    devsim::DeviceServer server(devsim::ParseScenario(R"({"events": [)" + events + "]}", "burst"), options);
    std::vector<std::int32_t> types;
    // The event time 1 is reached at i = 5, and twenty replies later, at i = 24, the time is 4.8.
    // The remaining replies up to i = 39 would reveal an event sent twice.
    for (int i = 0; i < 40; ++i) {
        now = i * 0.2;
        SimulatorState r = server.MakeReply(now, 0);
        if (r.eventPending) types.push_back(r.event.type);
    }
    // The last goes out 3.8 s after it fell due.
    ASSERT_EQ(types.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(types[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(server.Stats().eventsDropped, 0u);
}

TEST(Control, PlaybackPausesAndSeeksAndTheEventsFollowASeek) {
    Rig rig;
    // Running time 1: the event at 0.5 is owed.
    SimulatorState r = rig.Reply();
    ASSERT_EQ(r.eventPending, 1);
    EXPECT_EQ(r.event.type, 5);
    EXPECT_EQ(rig.Send({{"type", "playback"}, {"action", "pause"}})["type"], "ack");
    EXPECT_TRUE(rig.playback->paused);
    EXPECT_EQ(rig.Send({{"type", "playback"}, {"action", "resume"}})["type"], "ack");
    EXPECT_FALSE(rig.playback->paused);
    // Forward past the event at 2: it goes out once.
    EXPECT_EQ(rig.Send({{"type", "playback"}, {"action", "seek"}, {"time", 2.5}})["type"], "ack");
    // The seek reaches the server through the shared control; nothing tells the server directly.
    EXPECT_DOUBLE_EQ(rig.server->RunningTime(), 2.5);
    EXPECT_EQ(rig.Reply().eventPending, 0) << "a seek owes nothing from before its target";
    // Time moving on after the seek must not bring back the event at 2 either, since it lies
    // before the seek's target of 2.5.
    rig.playback->now = 3;
    EXPECT_EQ(rig.Reply().eventPending, 0);
    // Back before the first event: it comes again as the time passes it.
    rig.Send({{"type", "playback"}, {"action", "seek"}, {"time", 0.25}});
    EXPECT_EQ(rig.Reply().eventPending, 0);
    // Passing 0.5 by ordinary progress, not by a seek, is what makes the event due a second time.
    rig.playback->now = 0.75;
    r = rig.Reply();
    ASSERT_EQ(r.eventPending, 1);
    EXPECT_EQ(r.event.type, 5);
    // An event sent from the page goes out in the next reply, whole.
    EXPECT_EQ(rig.Send({{"type", "event"}, {"eventType", -7}, {"payloadHex", "0A0b"}})["type"], "ack");
    r = rig.Reply();
    ASSERT_EQ(r.eventPending, 1);
    EXPECT_EQ(r.event.type, -7);
    EXPECT_EQ(r.event.payload[0], 0x0A);
    EXPECT_EQ(r.event.payload[1], 0x0B);
    EXPECT_EQ(r.event.payload[2], 0);
    EXPECT_EQ(rig.Reply().eventPending, 0);
}

TEST(Control, ScenarioClockHoldsItsTimeWhilePaused) {
    // Starts at 5 and runs at twice wall time, so the 30 ms sleep below would move it by at least
    // 0.06 if the pause did not hold.
    devsim::ScenarioClock clock(5, 2);
    clock.Pause();
    double held = clock.Now();
    netio::SleepMilliseconds(30);
    EXPECT_DOUBLE_EQ(clock.Now(), held);
    clock.Seek(1);
    EXPECT_DOUBLE_EQ(clock.Now(), 1) << "a seek while paused stays paused at its target";
    EXPECT_EQ(clock.Seeks(), 1u);
    clock.Resume();
    netio::SleepMilliseconds(30);
    // Only a lower bound is checked, because a sleep can last longer than asked.
    EXPECT_GT(clock.Now(), 1.0);  // runs again, at twice the wall time
}

TEST(Control, FaultsSwitchedOnFromThePageHoldUntilSwitchedOff) {
    devsim::Scenario scenario = devsim::ParseScenario(kScenario, "control");
    auto control = std::make_shared<devsim::Control>(std::make_shared<PinnedPlayback>());
    devsim::ServerOptions options;
    options.control = control;
    auto server = devsimtest::StartOnOwnLoopback(scenario, options);
    ASSERT_TRUE(server);
    // A whole reply is 728 bytes. Getting one first shows that the connection works, so the empty
    // results below can be put down to the fault.
    ASSERT_EQ(devsimtest::Exchange(server->Address(), server->Port(), 0).size(), 728u);
    json on = json::parse(devsim::HandleControlMessage(R"({"type":"fault","fault":"reset","on":true})", *control));
    ASSERT_EQ(on["type"], "ack");
    // Three exchanges in a row, since a switched-on fault applies to each connection rather than
    // being used up by the first. The count of 3 at the end comes from these.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(devsimtest::Exchange(server->Address(), server->Port(), 0).empty());
    devsim::HandleControlMessage(R"({"type":"fault","fault":"reset","on":false})", *control);
    EXPECT_EQ(devsimtest::Exchange(server->Address(), server->Port(), 0).size(), 728u);
    EXPECT_EQ(server->Stats().faults[static_cast<int>(devsim::FaultKind::Reset)], 3u);
}

TEST(Control, ManualFaultsTakeTurnsBeforeThePlan) {
    // Stands for what the fault plan would have done by itself. CloseEarly has no manual switch,
    // so seeing it in a result means the plan was let through.
    devserver::Plan planned;
    planned.fault = devsim::FaultKind::CloseEarly;
    planned.bytes = 9;
    devserver::PlanSettings settings;
    devsim::ManualFaults none;
    EXPECT_EQ(devsim::ManualFault(none, 3, planned, settings).fault, devsim::FaultKind::CloseEarly);
    devsim::ManualFaults all;
    // Sets all three switches to show their order: hang wins over reset, and reset over pieces.
    // ManualFaultByName returns a pointer into the struct it is given, so writing through it flips
    // that struct's switch.
    for (const char* name : {"hang", "reset", "pieces"}) *devsim::ManualFaultByName(all, name) = true;
    devserver::Plan hang = devsim::ManualFault(all, 3, planned, settings);
    EXPECT_EQ(hang.fault, devsim::FaultKind::Hang);
    // The duration comes from the settings, not from the plan that the manual fault replaces.
    EXPECT_EQ(hang.hangMs, settings.hangMs);
    *devsim::ManualFaultByName(all, "hang") = false;
    EXPECT_EQ(devsim::ManualFault(all, 3, planned, settings).fault, devsim::FaultKind::Reset);
    devsim::ManualFaults pieces;
    *devsim::ManualFaultByName(pieces, "pieces") = true;
    devserver::Plan d = devsim::ManualFault(pieces, 3, planned, settings);
    EXPECT_EQ(d.fault, devsim::FaultKind::Pieces);
    // The piece size is checked as a range, 1 to 64, rather than as one value. Zero must not
    // occur, since pieces of no bytes would never finish a reply.
    EXPECT_GE(d.bytes, 1u);
    EXPECT_LE(d.bytes, 64u);
    // A nullptr is the answer for a name without a switch, so a caller must test the result before
    // writing through it.
    EXPECT_EQ(d.delayMs, settings.pieceDelayMs);
    // Only the toggles and the pause have names; a planned-only kind has none.
    EXPECT_EQ(devsim::ManualFaultByName(pieces, "close-early"), nullptr);
    EXPECT_EQ(devsim::ManualFaultNames(), (std::vector<std::string>{"hang", "reset", "pieces", "pause"}));
}

TEST(Control, ThePagesPlaybackDrivesAReplay) {
    krnrec::Recording recording = krnrec::LoadRecording(KRN_DEVSIM_DATA_DIR "/recorded_session.jsonl");
    // The same player is given to the server as its source and wrapped as the control's playback.
    // Sharing it is what makes a pause or seek from the page move the replies being served.
    auto player = std::make_shared<devsim::ReplayPlayer>(recording, "recorded", devsim::ReplayOptions{});
    auto control = std::make_shared<devsim::Control>(std::make_shared<devsim::ReplayPlayback>(player));
    devsim::ServerOptions options;
    options.source = player;
    options.control = control;
    // The scenario is left empty, as the replies come from options.source.
    devsim::DeviceServer server(devsim::Scenario{}, options);
    // The lambda returns the "type" value by copy, which matters because the parsed answer it is
    // taken from is gone when the call ends.
    auto send = [&](const char* text) { return json::parse(devsim::HandleControlMessage(text, *control))["type"]; };

    EXPECT_EQ(send(R"({"type":"playback","action":"pause"})"), "ack");
    EXPECT_TRUE(player->Position().paused);
    EXPECT_EQ(send(R"({"type":"playback","action":"seek","time":0.2})"), "ack");
    // The pause above must still hold here. On a running player the time would have moved past
    // 0.2, and the two clock reads on the next line would differ.
    EXPECT_DOUBLE_EQ(player->Position().time, 0.2);
    EXPECT_DOUBLE_EQ(server.RunningTime(), player->Now());
    EXPECT_EQ(send(R"({"type":"playback","action":"resume"})"), "ack");
    EXPECT_FALSE(player->Position().paused);

    // Held values override the recorded replies too.
    EXPECT_EQ(send(R"({"type":"button","device": "controller0","input":5,"value":1})"), "ack");
    EXPECT_EQ(send(R"({"type":"battery","device": "headset","value":33})"), "ack");
    SimulatorState r = server.MakeReply(server.RunningTime(), 0);
    EXPECT_EQ(r.controllers[0].pressed[5], 1);
    EXPECT_FLOAT_EQ(r.headset.batteryPercentage, 33.0f);
}

}  // namespace

namespace {

TEST(Control, TheLastWriterHoldsAValueAndEitherReleasesIt) {
    Rig rig;
    // Applies a message under the script's name. Rig's Send goes in as the page, so the two
    // together can take a value over from each other.
    auto script = [&](const json& m) { return devsim::ApplyControlMessage(m, *rig.control, devsim::Writer::Script); };
    const json trigger = {{"type", "button"}, {"device", "controller0"}, {"input", "trigger"}, {"value", true}};
    ASSERT_EQ(rig.Send(trigger)["type"], "ack");
    // The held list is indexed by device with the headset at 0, and buttons are keyed by id as
    // text: a message naming "trigger" is found under "17".
    EXPECT_EQ(devsim::HeldJson(rig.control->Held())[1]["buttons"]["17"], "page");
    ASSERT_TRUE(script(trigger).ok);
    ASSERT_TRUE(script({{"type", "pose"}, {"device", "headset"}, {"position", {0, 0, 0}}}).ok);
    json held = devsim::HeldJson(rig.control->Held());
    EXPECT_EQ(held[1]["buttons"]["17"], "script");
    EXPECT_EQ(held[0]["pose"], "script");
    // A single value nobody holds is reported as null, while buttons that nobody holds give an
    // empty container, as the last checks show.
    EXPECT_EQ(held[0]["battery"], nullptr);
    // The page releases what the script holds, by name or by id.
    ASSERT_EQ(rig.Send({{"type", "release"}, {"device", "controller0"}, {"what", "button"}, {"input", 17}})["type"],
              "ack");
    ASSERT_EQ(rig.Send({{"type", "release"}, {"device", "headset"}, {"what", "pose"}})["type"], "ack");
    held = devsim::HeldJson(rig.control->Held());
    EXPECT_TRUE(held[1]["buttons"].empty());
    EXPECT_EQ(held[0]["pose"], nullptr);
}

TEST(Control, InputsGoByNameOrIdAndDevicesByName) {
    Rig rig;
    for (const auto& input : devsim::kInputNames) {
        // Sends each input once by name and once by id; both must land in the same slot.
        for (const json& named : {json(input.name), json(input.id)}) {
            ASSERT_TRUE(devsim::ApplyControlMessage(
                            {{"type", "button"}, {"device", "controller1"}, {"input", named}, {"value", 3}},
                            *rig.control, devsim::Writer::Script)
                            .ok)
                << named;
            EXPECT_EQ(rig.Reply().controllers[1].pressed[devsim::PressedSlot(input.id)], 3) << named;
            // Without this release the 3 set by name would still be held, and the check of the id
            // would pass even if that message did nothing.
            rig.Send({{"type", "release"}, {"what", "all"}});
        }
    }
    EXPECT_EQ(devsim::DeviceIndex("headset"), 0);
    EXPECT_EQ(devsim::DeviceIndex("controller1"), 2);
    // Names are matched with their case, and -1 means there is no such device, so the result must
    // be checked before it is used as an index.
    EXPECT_EQ(devsim::DeviceIndex("Controller1"), -1);
}

TEST(Control, AStepMovesThePausedClockAndOwesTheEventsOnTheWay) {
    Rig rig;
    rig.playback->now = 0;
    // A reply at time 0 comes first, so the server has a starting point before the step and the
    // event at 0.5 lies between two requests.
    EXPECT_EQ(rig.Reply().eventPending, 0);
    std::uint64_t version = rig.control->Version();
    ASSERT_EQ(rig.Send({{"type", "step"}, {"seconds", 1}})["type"], "ack");
    EXPECT_GT(rig.control->Version(), version) << "a step counts as a change, so the API can name its reply";
    EXPECT_TRUE(rig.playback->paused);
    // A seek to 1 would skip the event at 0.5, so the count must stay at 0 for the step to deliver
    // it.
    EXPECT_EQ(rig.playback->seeks, 0u) << "a step is not a seek";
    SimulatorState r = rig.Reply();
    ASSERT_EQ(r.eventPending, 1) << "the event at 0.5 lies on the way";
    EXPECT_EQ(r.event.type, 5);

    devsim::ScenarioClock clock(2, 1);
    clock.Step(0.5);
    EXPECT_TRUE(clock.Paused());
    double at = clock.Now();
    // At least 2.5 and not exactly, because the clock runs for a moment between its construction
    // and the step that pauses it. From then on it stands still, so the second step can be checked
    // exactly.
    EXPECT_GE(at, 2.5);
    netio::SleepMilliseconds(20);
    EXPECT_DOUBLE_EQ(clock.Now(), at);
    clock.Step(0.25);
    EXPECT_DOUBLE_EQ(clock.Now(), at + 0.25);
    EXPECT_EQ(clock.Seeks(), 0u);
}

}  // namespace
