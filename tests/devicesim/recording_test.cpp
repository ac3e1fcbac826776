// The recording format on its own: lossless round trips, its refusals, a
// recording cut short; the replay player's pace, events and controls; the
// conversion into a scenario.
#include "recording.h"
#include "replay.h"
#include "scenario.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

using krnrec::Exchange;
using krnrec::Outcome;
using krnrec::Recording;
using krnrec::RecordingError;

// A reply with a distinct value in every field, odd bytes included: the
// alignment bytes, the unread bytes of a pose, an event flag of 255, a NaN
// with a payload, a name with a byte that is not ASCII.
SimulatorState OddState(int seed) {
    // Fills the struct byte by byte, padding included, so a format that saved just the named
    // fields would lose something the byte comparison notices. The seed shifts the pattern, which
    // makes replies from different seeds differ in their padding too. The named fields set below
    // overwrite parts of this pattern.
    SimulatorState s;
    auto* bytes = reinterpret_cast<unsigned char*>(&s);
    for (std::size_t i = 0; i < sizeof s; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    for (int p = 0; p < 3; ++p) {
        // The matrices get ordinary numbers in place of the byte pattern, e.g. element 5 of pose 1
        // with seed 0 is 0.1f * 6; the odd values then go into chosen elements.
        for (int k = 0; k < 16; ++k) s.poses[p].poseMatrix[k] = 0.1f * static_cast<float>(k + p + seed);
        s.poses[p].originModel = 0;
    }
    // The NaN is copied in as bits, because its payload 0x1234 is what a text format loses when it
    // writes just "NaN". The readable-fields test looks for this element in controller 0's matrix
    // at index 5.
    std::uint32_t nanBits = 0x7fc01234u;
    std::memcpy(&s.poses[1].poseMatrix[5], &nanBits, 4);
    s.poses[2].poseMatrix[6] = -std::numeric_limits<float>::infinity();
    // The refusal test searches for "connected":2 in the line made from this state and turns it
    // into 256, so changing this value breaks that case.
    s.headset.connected = 2;
    s.headset.degreeOfFreedom = -6;
    s.headset.batteryPercentage = 87.5f + static_cast<float>(seed);
    for (ControllerState& c : s.controllers) {
        c.status.batteryPercentage = 0.1f;
        c.axes[0] = {0.25f, -0.75f};
        // One value close to zero and one close to the largest float, so that a writer with too
        // few digits or a fixed notation would not bring them back.
        c.axes[1] = {1e-30f, 3.4e38f};
        // The 25 bytes are 10 of name, a zero, 13 characters after it and the literal's own
        // terminator. Text behind the first zero is not part of the readable name, yet it has to
        // survive the round trip.
        std::memcpy(c.renderModelName, "left\xff_name\0after-the-end", 25);
    }
    s.eventPending = 255;
    s.event.type = -7;
    return s;
}

// Builds an exchange from a state through SetState, leaving the duration at its default. Tests
// that need another outcome fill in an Exchange themselves.
Exchange Reply(double t, const SimulatorState& state, std::int32_t origin = 0) {
    Exchange e;
    e.time = t;
    e.origin = origin;
    e.SetState(state);
    return e;
}

// Puts a recording together with the same line writers the format offers, one line each and a line
// end after every one. An empty list gives the header line alone, which the refusal cases use as
// their valid first line. The creation time is fixed so the text is the same on each run.
std::string Text(const std::vector<Exchange>& exchanges, krnrec::Source source = krnrec::Source::Device) {
    krnrec::Header h;
    h.tool = "test";
    h.created = "2026-12-18T00:00:00.000Z";
    h.source = source;
    std::string text = krnrec::HeaderLine(h) + "\n";
    for (const Exchange& e : exchanges) text += krnrec::ExchangeLine(e) + "\n";
    return text;
}

// Writes four exchanges of different kinds and reads them back, comparing for equality rather than
// closeness. Their times rise from 0.25 to 1.0, as they must: the reader refuses a line that goes
// back in time.
TEST(RecordingFormat, EveryByteOfEveryKindOfExchangeComesBack) {
    Exchange shortOne;
    shortOne.time = 0.5;
    shortOne.outcome = Outcome::Short;
    // The explicit length is needed because the third byte is zero; without it the string would
    // end after two bytes.
    shortOne.reply = std::string("\x01\x02\x00\x03", 4);
    shortOne.milliseconds = 1000.25;
    Exchange refused;
    refused.time = 0.75;
    refused.origin = -1;
    refused.outcome = Outcome::Refused;
    Exchange odd = Reply(1.0, OddState(3), 1);
    // Nine bytes: the four that HostExchange-style requests start with, origin 1 as a
    // little-endian integer, and one more. The origin agrees with the one given to Reply, and the
    // length is spelled out because of the zeros.
    odd.oddRequest = std::string("\x5b\x72\x0a\x00\x01\x00\x00\x00\x09", 9);
    // Makes the reply five bytes longer than the state, so bytes past the end of the struct have
    // to come back as well.
    odd.reply += "extra";
    const std::vector<Exchange> written = {Reply(0.25, OddState(1)), shortOne, refused, odd};

    Recording r = krnrec::ParseRecording(Text(written), "rec.jsonl");
    // Stops here on a wrong count, since the loop below indexes both lists with the same i.
    ASSERT_EQ(r.exchanges.size(), written.size());
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.header.version, 1);
    EXPECT_EQ(r.header.tool, "test");
    for (std::size_t i = 0; i < written.size(); ++i) {
        const Exchange& a = written[i];
        const Exchange& b = r.exchanges[i];
        EXPECT_EQ(b.reply, a.reply) << i;
        EXPECT_EQ(b.time, a.time) << i;
        EXPECT_EQ(b.origin, a.origin) << i;
        EXPECT_EQ(b.outcome, a.outcome) << i;
        EXPECT_EQ(b.oddRequest, a.oddRequest) << i;
        EXPECT_EQ(b.milliseconds, a.milliseconds) << i;
    }
}

TEST(RecordingFormat, TheReadableFieldsAreTheValuesAndThePatchOnlyTheRest) {
    SimulatorState plain;
    // Clearing the whole struct also zeroes its padding, so there are no leftover bytes that would
    // need a patch; uninitialised padding could make the check for a missing "patch" fail at
    // random.
    std::memset(&plain, 0, sizeof plain);
    plain.headset.batteryPercentage = 0.1f;
    plain.controllers[1].pressed[11] = 1;  // input 17
    plain.controllers[0].axes[0] = {0.5f, -0.25f};
    // Copies the four letters without a terminator; the zeros from memset end the name.
    std::memcpy(plain.controllers[0].renderModelName, "left", 4);
    nlohmann::ordered_json line = nlohmann::ordered_json::parse(krnrec::ExchangeLine(Reply(1.5, plain)));
    EXPECT_FALSE(line.contains("patch")) << line.dump();
    const auto& state = line.at("state");
    // Compares the written text, not the number: 0.1f widened to double would print as
    // 0.10000000149011612, so the writer has to pick the short decimal that stands for the float.
    EXPECT_EQ(state.at("headset").at("battery").dump(), "0.1");
    // Buttons are keyed by input number and not by array index: index 11 of pressed appears as
    // "17", and the first axis pair as "16".
    EXPECT_EQ(state.at("controllers")[1].at("buttons").at("17"), 1);
    EXPECT_EQ(state.at("controllers")[0].at("axes").at("16").dump(), "[0.5,-0.25]");
    EXPECT_EQ(state.at("controllers")[0].at("renderModelName"), "left");
    // With no event pending the key is left out altogether, rather than written with empty values.
    EXPECT_FALSE(state.contains("event"));
    EXPECT_EQ(line.at("t"), 1.5);

    nlohmann::ordered_json odd = nlohmann::ordered_json::parse(krnrec::ExchangeLine(Reply(2, OddState(0))));
    EXPECT_TRUE(odd.contains("patch"));
    // The readable name stops at the first zero, and the byte 0xff, which is not valid UTF-8
    // there, shows as a question mark. Since that loses the real byte, the patch has to carry it.
    EXPECT_EQ(odd.at("state").at("controllers")[0].at("renderModelName"), "left?_name");
    // JSON has no number for NaN, so the element is the string "NaN", and its payload bits are
    // left to the patch.
    EXPECT_EQ(odd.at("state").at("controllers")[0].at("pose").at("matrix")[5], "NaN");
    EXPECT_EQ(odd.at("state").at("event").at("type"), -7);
}

struct Refusal {
    const char* what;
    std::string text;
    std::string expected;  // in the message, after "rec.jsonl: "
};

TEST(RecordingFormat, NonsenseIsRefusedWithTheLineAndTheReason) {
    const std::string header = Text({});
    const std::string good = krnrec::ExchangeLine(Reply(1, OddState(0)));
    // Works on a copy and changes the first match only. The check matters when the writer's output
    // changes: a pattern that no longer occurs is reported by name, and the replace call then
    // throws instead of letting an undamaged line through as a test case.
    auto replace = [&](std::string from, const std::string& what, const std::string& with) {
        std::size_t at = from.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return from.replace(at, what.size(), with);
    };
    // Each case damages one thing in otherwise valid text, so the message can come from that
    // damage alone. In the patch case, two bytes starting at offset 727 would end at 729, one past
    // the 728 bytes of the reply. The outcome case swaps "reply" for a word that is not in the
    // list.
    const Refusal cases[] = {
        {"empty file", "", "empty file: not a recording"},
        {"not a recording", "{\"name\": \"a scenario\"}\n", "line 1: not a recording"},
        {"newer version", replace(header, "\"version\":1", "\"version\":2"),
         "line 1: version: format version 2 is newer than this program reads (1)"},
        {"version zero", replace(header, "\"version\":1", "\"version\":0"), "line 1: version: expected a whole number"},
        {"unknown source", replace(header, "\"device\"", "\"cloud\""),
         "line 1: source: expected \"device\" or \"host\""},
        {"not JSON", header + "{\"t\": 1,\n", "line 2: not valid JSON"},
        {"empty line", header + "\n" + good + "\n", "line 2: empty line"},
        {"unknown field", header + replace(good, "\"ms\"", "\"msec\"") + "\n", "line 2: msec: unknown field"},
        {"bad outcome", header + replace(good, "\"reply\"", "\"fine\"") + "\n", "line 2: outcome: expected one of"},
        {"time backwards", header + good + "\n" + replace(good, "\"t\":1.0", "\"t\":0.5") + "\n",
         "line 3: t: goes back in time"},
        {"reply without state", header + "{\"t\":1,\"origin\":0,\"outcome\":\"reply\"}\n", "line 2: state: missing"},
        {"byte out of range", header + replace(good, "\"connected\":2", "\"connected\":256") + "\n",
         "line 2: state.headset.connected: out of range (0 to 255)"},
        {"patch beyond the reply", header + replace(good, "\"patch\":[[", "\"patch\":[[727,\"0000\"],[") + "\n",
         "line 2: patch[0]: reaches beyond the 728 bytes"},
        {"bad hex", header + "{\"t\":1,\"origin\":0,\"outcome\":\"short\",\"bytes\":\"0g\"}\n",
         "line 2: bytes: not an even number of hex digits"},
        {"too few controllers", header + replace(good, "\"controllers\":[", "\"controllers\":[{},") + "\n",
         "line 2: state.controllers: expected two controllers"},
    };
    for (const Refusal& c : cases) {
        try {
            krnrec::ParseRecording(c.text, "rec.jsonl");
            // Reached when parsing did not throw. An exception of another type is not caught below
            // and fails the whole test, so the refusal has to be a RecordingError.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const RecordingError& e) {
            // Looks for the expected text inside the message, which lets a case give just the
            // start, such as "expected one of", without repeating the list that follows.
            EXPECT_NE(std::string(e.what()).find("rec.jsonl: " + c.expected), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(RecordingFormat, ALastLineCutShortIsDroppedWithAWarning) {
    std::string text = Text({Reply(1, OddState(0)), Reply(2, OddState(1))});
    std::string cut = text.substr(0, text.size() - 100);
    Recording r = krnrec::ParseRecording(cut, "crash.jsonl");
    EXPECT_EQ(r.exchanges.size(), 1u);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("crash.jsonl: line 3: cut short"), std::string::npos) << r.warnings[0];
    // The same damage with a line end after it is not a crash: refused.
    EXPECT_THROW(krnrec::ParseRecording(cut + "\n", "crash.jsonl"), RecordingError);
    // A last line complete but for its line end is taken as it is.
    Recording whole = krnrec::ParseRecording(text.substr(0, text.size() - 1), "crash.jsonl");
    // Here only the line end is gone, so the last line still parses and counts as a full exchange,
    // without a warning.
    EXPECT_EQ(whole.exchanges.size(), 2u);
    EXPECT_TRUE(whole.warnings.empty());
}

TEST(RecordingFormat, TimestampsAreUtcCalendarDates) {
    // Milliseconds since 1970 against the expected text. 2000 is a leap year by the 400-year rule
    // although it ends a century, and the last case is one millisecond before 2100, with seconds
    // beyond a signed 32-bit integer. The endings .004 and .123 check padding and truncation of
    // the milliseconds.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951786123004ull, "2000-02-29T01:02:03.004Z"},
        {1709208000123ull, "2024-02-29T12:00:00.123Z"},
        {4102444799999ull, "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(krnrec::IsoTimestamp(c.first), c.second);
}

// Replies 0.1 s apart with batteries 0, 1, 2, ...; events on some.
Recording Numbered(int count, std::vector<int> withEvent, std::int32_t origin = 0) {
    Recording r;
    for (int i = 0; i < count; ++i) {
        SimulatorState s;
        std::memset(&s, 0, sizeof s);
        s.headset.batteryPercentage = static_cast<float>(i);
        for (int k : withEvent) {
            if (k == i) {
                s.eventPending = 1;
                // The type names the reply that carries the event, so 103 in a result can only
                // come from reply 3.
                s.event.type = 100 + i;
            }
        }
        r.exchanges.push_back(Reply(0.1 * i, s, origin));
        // A failure in between is kept in the file but not served.
        if (i == 2) {
            Exchange failed;
            // Falls between replies 2 and 3, at 0.25 s. It makes the list of exchanges one longer
            // than the list of replies, so a player that mixed up the two would show shifted
            // values from reply 3 on. Recordings of fewer than three replies get no failure.
            failed.time = 0.1 * i + 0.05;
            failed.outcome = Outcome::Reset;
            r.exchanges.push_back(failed);
        }
    }
    // Times are 0.1 * i, so ten replies span 0 to 0.9 s.
    return r;
}

struct Served {
    std::vector<float> batteries;
    std::vector<std::int32_t> events;
    std::vector<double> due;  // running time at which each event fell due
};

Served Serve(devsim::ReplayPlayer& player, const std::vector<double>& times, std::int32_t origin = 0) {
    // Asks the player for each time in turn and collects what it hands out. The player remembers
    // which events it has delivered, so the order of the times matters and a second call continues
    // where the first one stopped. The events list is new for each request, which ties every event
    // to the request that got it.
    Served out;
    for (double t : times) {
        std::vector<devsim::DueEvent> events;
        SimulatorState s = player.StateAt(t, origin, &events);
        EXPECT_EQ(s.eventPending, 0) << "the flag is the server's to set";
        out.batteries.push_back(s.headset.batteryPercentage);
        for (const devsim::DueEvent& e : events) {
            out.events.push_back(e.record.type);
            out.due.push_back(e.time);
        }
    }
    return out;
}

TEST(ReplayPlayer, ServesTheReplyCurrentAtEachMomentAndEveryEventOnce) {
    devsim::ReplayPlayer player(Numbered(10, {0, 3, 4, 9}), "r", {});
    // A host slower than the recording: events that fell due between two
    // of its exchanges all go out, in order; then the last reply is held.
    Served s = Serve(player, {0, 0.05, 0.42, 0.42, 0.95, 5, 6});
    // At 0.42 the current reply is number 4, sent at 0.4. Events 103 and 104 both fell due since
    // 0.05 and go out together; asking for 0.42 again yields the same reply and no event. At 5 and
    // 6 reply 9 stays, and 109 is not repeated.
    EXPECT_EQ(s.batteries, (std::vector<float>{0, 0, 4, 4, 9, 9, 9}));
    EXPECT_EQ(s.events, (std::vector<std::int32_t>{100, 103, 104, 109}));
}

TEST(ReplayPlayer, LoopsStartOverAndOweTheEventsAgain) {
    devsim::ReplayOptions options;
    options.loop = true;
    devsim::ReplayPlayer player(Numbered(5, {1}), "r", options);
    // One pass lasts 0.4 s plus one gap of 0.1 s.
    Served s = Serve(player, {0.15, 0.45, 0.55, 0.65, 1.15});
    // With a pass of 0.5 s, 0.45 is still reply 4, while 0.55 is 0.05 into the second pass and
    // gives reply 0. 0.65 and 1.15 are both 0.15 into their pass and give reply 1, each time with
    // its event.
    EXPECT_EQ(s.batteries, (std::vector<float>{1, 4, 0, 1, 1}));
    EXPECT_EQ(s.events, (std::vector<std::int32_t>{101, 101, 101}));
    // Each at the running time of its reply in its pass: what the server's
    // age limit goes by.
    ASSERT_EQ(s.due.size(), 3u);
    for (int pass = 0; pass < 3; ++pass) EXPECT_NEAR(s.due[pass], 0.1 + 0.5 * pass, 1e-9) << pass;
}

TEST(ReplayPlayer, PauseResumeAndSeekFromAnotherFrontEnd) {
    devsim::ReplayPlayer player(Numbered(10, {2, 7}), "r", {});
    // Pausing first takes the real clock out of the test: the exact comparisons of Now and
    // Position below would otherwise depend on how fast it runs.
    player.Pause();
    double held = player.Now();
    EXPECT_TRUE(player.Position().paused);
    EXPECT_EQ(player.Now(), held);
    player.Seek(0.75);
    devsim::ReplayPosition p = player.Position();
    EXPECT_EQ(p.time, 0.75);
    // The position counts replies from 1 and leaves out the failure: 0.75 lies after reply 7 at
    // 0.7 s, which is the eighth of ten, although the recording holds eleven exchanges.
    EXPECT_EQ(p.exchange, 8u);
    EXPECT_EQ(p.exchanges, 10u);
    // From the seek on: the reply current there, its later events; the one
    // of reply 2 was skipped over.
    Served s = Serve(player, {player.Now(), 0.95});
    // The first request is at 0.75, so it serves reply 7. Event 107 still goes out although its
    // time, 0.7, lies before the seek, because it belongs to the reply that is current there.
    EXPECT_EQ(s.batteries, (std::vector<float>{7, 9}));
    EXPECT_EQ(s.events, (std::vector<std::int32_t>{107}));
    player.Seek(0);
    // Seeking back makes earlier events due again: 102 was skipped before and is delivered on the
    // way from 0 to 0.25.
    EXPECT_EQ(Serve(player, {0.25}).events, (std::vector<std::int32_t>{102}));
    player.Seek(-5);
    // A seek before the start lands on the start.
    EXPECT_EQ(player.Position().time, 0);
    player.Seek(99);
    // 99 s is far beyond the last reply at 0.9 s, and without looping that counts as the end even
    // while paused.
    EXPECT_TRUE(player.Position().ended);
    player.Resume();
    EXPECT_FALSE(player.Position().paused);
}

TEST(ReplayPlayer, WarnsOnceWhenAHostAsksForAnotherOrigin) {
    std::vector<std::string> warnings;
    devsim::ReplayOptions options;
    // The callback keeps a reference to the list, which is declared before the player and
    // therefore outlives it.
    options.warn = [&](const std::string& text) { warnings.push_back(text); };
    devsim::ReplayPlayer player(Numbered(3, {}, 1), "r", options);
    Serve(player, {0, 0.1}, 1);
    EXPECT_TRUE(warnings.empty());
    // Three requests with the wrong origin, but one warning: a host polling many times a second
    // would otherwise flood the log.
    Serve(player, {0.1, 0.2, 0.3}, 0);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("asks for origin 0 but the recording holds origin 1"), std::string::npos);
}

TEST(ReplayPlayer, ARecordingWithoutAReplyIsRefused) {
    Recording r;
    Exchange refused;
    refused.outcome = Outcome::Refused;
    r.exchanges.push_back(refused);
    // A recording that holds failures alone has no state to serve or to convert, so the player's
    // constructor and the exporter refuse it with the same exception type.
    EXPECT_THROW(devsim::ReplayPlayer(r, "r", {}), RecordingError);
    EXPECT_THROW(devsim::ExportScenario(r, "r"), RecordingError);
}

// The angle in degrees between the rotations of two pose matrices.
double RotationAngle(const float* a, const float* b) {
    // trace(A^T B) = 1 + 2 cos(angle).
    double trace = 0;
    // The trace of A^T B is the sum of the products of matching elements. A row is four floats
    // wide and the fourth is the position, so col stops at 3.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) trace += static_cast<double>(a[row * 4 + col]) * b[row * 4 + col];
    // For equal rotations the trace is 3 and the cosine 1, but rounding can push it slightly above
    // 1, where acos returns NaN and every comparison with a tolerance fails. The clamp prevents
    // that.
    return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / 3.14159265358979323846;
}

TEST(ExportScenario, TheLoaderAcceptsItAndItPlaysTheRecordedValues) {
    // A recording of a moving scenario, as the simulator served it.
    devsim::Scenario source = devsim::ParseScenario(R"({
      "length": 4,
      "headset": {"battery": {"keyframes": [{"t": 0, "value": 100}, {"t": 4, "value": 60}]},
                  "pose": {"nod": {"position": [0.1, 0.2, -0.3], "yaw": {"amplitude": 40, "period": 4}}}},
      "controllers": [{"renderModelName": "left", "buttons": [{"input": 17, "from": 1, "to": 2, "value": 3}],
                       "touches": [{"input": 16, "from": 0.5}],
                       "axes": [{"input": 16, "from": 0, "to": 3, "value": [0.5, -0.5]}]},
                      {"connected": {"value": true, "intervals": [{"from": 2, "to": 3, "value": false}]}}]
    })",
                                                    "source");
    Recording r;
    r.header.created = "2026-12-18T00:00:00.000Z";
    // 41 replies at steps of 0.1 s cover the 4 s of the scenario, both ends included.
    for (int i = 0; i <= 40; ++i) {
        SimulatorState s = devsim::Evaluate(source, i / 10.0, 0);
        // The event is put in by hand at 1.5 s of scenario time, which the recording stores as
        // 11.5 s.
        if (i == 15) {
            s.eventPending = 1;
            s.event.type = 9;
            s.event.payload[0] = 0xab;
        }
        r.exchanges.push_back(Reply(10 + i / 10.0, s));  // a recording that starts late
    }
    std::string text = devsim::ExportScenario(r, "rec.jsonl");
    devsim::Scenario exported = devsim::ParseScenario(text, "exported.json");
    EXPECT_FALSE(exported.loop);
    // Both scenarios are evaluated at the same times from 0, so the export has to count from the
    // first reply and drop the 10 s offset. Moving values are compared within the export
    // tolerances; buttons, touches, the axis value and the connection jump between values and have
    // to match exactly at each step.
    for (int i = 0; i <= 40; ++i) {
        double t = i / 10.0;
        SimulatorState want = devsim::Evaluate(source, t, 0);
        SimulatorState got = devsim::Evaluate(exported, t, 0);
        EXPECT_NEAR(got.headset.batteryPercentage, want.headset.batteryPercentage, devsim::kExportBatteryTolerance)
            << t;
        // Elements 3, 7 and 11 are the fourth column of the matrix, the position.
        for (int k : {3, 7, 11})
            EXPECT_NEAR(got.poses[0].poseMatrix[k], want.poses[0].poseMatrix[k], devsim::kExportPositionTolerance) << t;
        EXPECT_LE(RotationAngle(got.poses[0].poseMatrix, want.poses[0].poseMatrix), devsim::kExportAngleTolerance) << t;
        EXPECT_EQ(got.controllers[0].pressed[11], want.controllers[0].pressed[11]) << t;
        EXPECT_EQ(got.controllers[0].touched[0], want.controllers[0].touched[0]) << t;
        EXPECT_EQ(got.controllers[0].axes[0].x, want.controllers[0].axes[0].x) << t;
        EXPECT_EQ(got.controllers[1].status.connected, want.controllers[1].status.connected) << t;
        EXPECT_STREQ(got.controllers[0].renderModelName, "left");
    }
    ASSERT_EQ(exported.events.size(), 1u);
    // 11.5 in the recording less its start at 10.
    EXPECT_NEAR(exported.events[0].at, 1.5, 1e-9);
    EXPECT_EQ(exported.events[0].type, 9);
    EXPECT_EQ(exported.events[0].payload[0], 0xab);
}

TEST(ExportScenario, KeepsOnlyTheKeyframesThatInterpolationNeedsAndPlaysBackWithinTheTolerance) {
    // The built-in scenario as a host's pace records it: a reply every 6 ms
    // for 46 s, with every kind of motion (nod, orbits, drains, ramps,
    // circles) and controller 1 dropping out at 40 s.
    devsim::Scenario source = devsim::DefaultScenario();
    Recording r;
    r.header.created = "2026-12-18T00:00:00.000Z";
    // Whole-number division gives 7666, so the last reply is at 45.996 s and there are 7667 in
    // all.
    const int replies = 46 * 1000 / 6;
    for (int i = 0; i <= replies; ++i)
        r.exchanges.push_back(Reply(3 + i * 0.006, devsim::Evaluate(source, i * 0.006, 0)));
    std::string text = devsim::ExportScenario(r, "rec.jsonl");
    devsim::Scenario exported = devsim::ParseScenario(text, "exported.json");

    // Within the stated tolerance at every recorded time; what is not
    // continuous, exactly.
    double worstMetres = 0, worstDegrees = 0;
    for (const Exchange& e : r.exchanges) {
        // Adding 3 and taking it away again leaves a tiny rounding error. Rounding to a
        // microsecond removes it; a time that came out just below a step would read the value
        // before the step and fail the exact comparisons below.
        double t = std::round((e.time - 3) * 1e6) / 1e6;
        SimulatorState want = e.State();
        SimulatorState got = devsim::Evaluate(exported, t, 0);
        for (int p = 0; p < 3; ++p) {
            const float* a = got.poses[p].poseMatrix;
            const float* b = want.poses[p].poseMatrix;
            double metres = std::sqrt((a[3] - b[3]) * (a[3] - b[3]) + (a[7] - b[7]) * (a[7] - b[7]) +
                                      (a[11] - b[11]) * (a[11] - b[11]));
            worstMetres = std::max(worstMetres, metres);
            worstDegrees = std::max(worstDegrees, RotationAngle(a, b));
            // ASSERT rather than EXPECT, because one wrong stretch would otherwise report
            // thousands of replies. The worst values are updated first and are judged after the
            // loop.
            ASSERT_LE(metres, devsim::kExportPositionTolerance) << "pose " << p << " at " << t;
            ASSERT_LE(RotationAngle(a, b), devsim::kExportAngleTolerance) << "pose " << p << " at " << t;
        }
        ASSERT_NEAR(got.headset.batteryPercentage, want.headset.batteryPercentage, devsim::kExportBatteryTolerance)
            << t;
        ASSERT_EQ(got.headset.connected, want.headset.connected) << t;
        ASSERT_EQ(got.headset.degreeOfFreedom, want.headset.degreeOfFreedom) << t;
        for (int c = 0; c < 2; ++c) {
            const ControllerState& g = got.controllers[c];
            const ControllerState& w = want.controllers[c];
            ASSERT_EQ(g.status.connected, w.status.connected) << c << " at " << t;
            ASSERT_NEAR(g.status.batteryPercentage, w.status.batteryPercentage, devsim::kExportBatteryTolerance) << t;
            // Compares the whole arrays at once, so an input that is pressed in the export but not
            // in the recording is noticed too.
            ASSERT_EQ(std::memcmp(g.pressed, w.pressed, sizeof g.pressed), 0) << c << " at " << t;
            ASSERT_EQ(std::memcmp(g.touched, w.touched, sizeof g.touched), 0) << c << " at " << t;
            for (int a = 0; a < 2; ++a) {
                ASSERT_NEAR(g.axes[a].x, w.axes[a].x, devsim::kExportAxisTolerance) << c << "/" << a << " at " << t;
                ASSERT_NEAR(g.axes[a].y, w.axes[a].y, devsim::kExportAxisTolerance) << c << "/" << a << " at " << t;
            }
        }
    }
    // The tolerance is used, not wasted on copying every reply...
    EXPECT_GT(worstMetres, devsim::kExportPositionTolerance / 10);
    // A worst error near zero would mean the exporter kept almost every reply as a keyframe; a
    // tenth of the tolerance is the least that shows it left some out.
    EXPECT_GT(worstDegrees, devsim::kExportAngleTolerance / 10);
    // ...so that far fewer keyframes than replies remain: a fraction for
    // the motions, one value for what never changes (the headset's degrees
    // of freedom) and one keyframe per straight stretch of a drain.
    auto json = nlohmann::json::parse(text);
    std::size_t headsetKeys = json["headset"]["pose"]["keyframes"].size();
    // For 7667 replies the limit is 1916 keyframes.
    EXPECT_LT(headsetKeys, r.exchanges.size() / 4) << headsetKeys;
    EXPECT_TRUE(json["headset"]["degreeOfFreedom"].is_number());
    EXPECT_LE(json["headset"]["battery"]["keyframes"].size(), 3u) << json["headset"]["battery"].dump();
}

TEST(ExportScenario, AStillDeviceIsOneKeyframeAndAnUnchangedBatteryOneNumber) {
    Recording r;
    SimulatorState still = devsim::Evaluate(devsim::ParseScenario(R"({"headset": {"battery": 80,
        "pose": {"keyframes": [{"t": 0, "position": [0.1, 0.2, 0.3], "euler": [10, 20, 30]}]}}})",
                                                                  "s"),
                                            0, 0);
    // The state is evaluated once and reused, so all 500 replies over about 3 s are identical
    // bytes and nothing can count as movement.
    for (int i = 0; i < 500; ++i) r.exchanges.push_back(Reply(i * 0.006, still));
    auto json = nlohmann::json::parse(devsim::ExportScenario(r, "rec.jsonl"));
    EXPECT_EQ(json["headset"]["pose"]["keyframes"].size(), 1u);
    // The battery is a plain number here, not an object with a keyframe list as for a draining
    // one.
    EXPECT_EQ(json["headset"]["battery"], 80);
    // Axes that stay at zero throughout are left out, which leaves an empty list.
    EXPECT_EQ(json["controllers"][0]["axes"].size(), 0u);
}

}  // namespace
