// Reading a scenario from JSON. Every refusal names the source, the place as
// a path (controllers[1].buttons[2].from) and what is wrong; unknown fields
// are refused so that a misspelt name never passes for a default.
#include "scenario.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

namespace devsim {
namespace {

using Json = nlohmann::json;

// The same value as the default of Interval::to, so comparing with it tells that "to" was left
// out. A file can't give it, because Number refuses what isn't finite.
constexpr double kForever = std::numeric_limits<double>::infinity();

// Typed access to JSON values. Each check takes the value and its path, and either returns a
// converted value or throws through Fail, so callers use results without testing them. The path
// serves only the message; the source name is the only thing stored.
class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // Being noreturn, it may end a function that has to return a value, as in Flag and ReadEasing.
    // An empty path stands for the root object.
    [[noreturn]] void Fail(const std::string& path, const std::string& what) const {
        throw ScenarioError(source_ + ": " + (path.empty() ? std::string("top level") : path) + ": " + what);
    }

    static std::string Kind(const Json& j) {
        switch (j.type()) {
            case Json::value_t::null: return "null";
            case Json::value_t::boolean: return "true/false";
            case Json::value_t::string: return "a string";
            case Json::value_t::array: return "an array";
            case Json::value_t::object: return "an object";
            // The library stores 6.0 as a float even though it is whole, so Integer refuses it
            // with this wording.
            case Json::value_t::number_float: return "a number with a fraction";
            default: return "a number";
        }
    }

    static std::string Join(const std::string& path, const std::string& key) {
        // The root's path is empty, so its fields get no leading dot: "length", but
        // "headset.battery" one level down.
        return path.empty() ? key : path + "." + key;
    }
    static std::string Index(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

    // Refuses a non-object and any key not in `known`.
    void Fields(const Json& j, const std::string& path, std::initializer_list<const char*> known) const {
        // This has to come before the loop, since only an object's iterator has a key. Most
        // readers call Fields first and so can rely on having an object afterwards.
        if (!j.is_object()) Fail(path, "expected an object, got " + Kind(j));
        for (auto it = j.begin(); it != j.end(); ++it) {
            // A "comment" is accepted in every object checked here without being listed by the
            // caller; the test after the loop makes sure that it is text.
            bool ok = it.key() == "comment";
            for (const char* k : known) ok = ok || it.key() == k;
            if (ok) continue;
            std::string list;
            for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
            Fail(Join(path, it.key()), "unknown field (known here: " + list + (list.empty() ? "" : ", ") + "comment)");
        }
        if (const Json* c = Find(j, "comment"); c && !c->is_string()) {
            Fail(Join(path, "comment"), "expected a string, got " + Kind(*c));
        }
    }

    // The pointer leads into j and lives as long as the parsed tree. A field given as null is
    // found, not treated as absent, so the caller's type check refuses it instead of falling back
    // to a default.
    static const Json* Find(const Json& j, const char* key) {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }

    const Json& Need(const Json& j, const std::string& path, const char* key) const {
        const Json* v = Find(j, key);
        if (!v) Fail(Join(path, key), "missing");
        return *v;
    }

    // Whole numbers pass too and are converted, so 3 and 3.0 mean the same wherever a double is
    // wanted.
    double Number(const Json& j, const std::string& path) const {
        if (!j.is_number()) Fail(path, "expected a number, got " + Kind(j));
        double v = j.get<double>();
        if (!std::isfinite(v)) Fail(path, "not a finite number");
        return v;
    }

    double Time(const Json& j, const std::string& path) const {
        double v = Number(j, path);
        if (v < 0) Fail(path, "a time can't be negative (got " + Text(v) + ")");
        return v;
    }

    // Used for periods, repeats and the length, which the evaluation divides by or passes to fmod;
    // a zero there would give no usable number.
    double Positive(const Json& j, const std::string& path) const {
        double v = Number(j, path);
        if (v <= 0) Fail(path, "must be greater than 0 (got " + Text(v) + ")");
        return v;
    }

    double NonNegative(const Json& j, const std::string& path) const {
        double v = Number(j, path);
        if (v < 0) Fail(path, "can't be negative (got " + Text(v) + ")");
        return v;
    }

    // Both limits belong to the range: a battery of 0 or of 100 passes.
    double Between(const Json& j, const std::string& path, double min, double max) const {
        double v = Number(j, path);
        if (v < min || v > max) Fail(path, "out of range " + Text(min) + " to " + Text(max) + " (got " + Text(v) + ")");
        return v;
    }

    long long Integer(const Json& j, const std::string& path, long long min, long long max) const {
        if (!j.is_number_integer()) Fail(path, "expected an integer, got " + Kind(j));
        // Large unsigned values must be caught before the signed read below: 18446744073709551615
        // would turn into -1 there and could pass the range test. The cast of max relies on
        // callers giving a max that isn't negative.
        if (j.is_number_unsigned() && j.get<unsigned long long>() > static_cast<unsigned long long>(max)) {
            Fail(path, "out of range " + std::to_string(min) + " to " + std::to_string(max) + " (got " +
                           std::to_string(j.get<unsigned long long>()) + ")");
        }
        long long v = j.get<long long>();
        if (v < min || v > max) {
            Fail(path, "out of range " + std::to_string(min) + " to " + std::to_string(max) + " (got " +
                           std::to_string(v) + ")");
        }
        return v;
    }

    bool Bool(const Json& j, const std::string& path) const {
        if (!j.is_boolean()) Fail(path, "expected true or false, got " + Kind(j));
        return j.get<bool>();
    }

    std::string String(const Json& j, const std::string& path) const {
        if (!j.is_string()) Fail(path, "expected a string, got " + Kind(j));
        return j.get<std::string>();
    }

    // true/false, or the raw byte 0-255 (a host reads any nonzero byte as true).
    std::uint8_t Flag(const Json& j, const std::string& path) const {
        // Booleans become 1 or 0, while a number keeps its exact byte, so a scenario can send 2 or
        // 255 as a true value.
        if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
        if (j.is_number_integer()) return static_cast<std::uint8_t>(Integer(j, path, 0, 255));
        Fail(path, "expected true, false or a byte 0-255, got " + Kind(j));
    }

    std::int32_t Int32(const Json& j, const std::string& path) const {
        return static_cast<std::int32_t>(
            Integer(j, path, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }

    // Takes exactly `count` numbers, no more and no fewer, so callers may index the result
    // directly. `shape` is only the wording of the message. A wrong element is named by its own
    // place, such as position[1].
    std::vector<double> Numbers(const Json& j, const std::string& path, std::size_t count, const char* shape) const {
        if (!j.is_array() || j.size() != count) {
            Fail(path, std::string("expected ") + shape + ", got " +
                           (j.is_array() ? "an array of " + std::to_string(j.size()) : Kind(j)));
        }
        std::vector<double> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(Number(j[i], Index(path, i)));
        return out;
    }

    krnpose::Vec3 Vector(const Json& j, const std::string& path) const {
        std::vector<double> v = Numbers(j, path, 3, "an array of 3 numbers [x, y, z]");
        return {v[0], v[1], v[2]};
    }

    // The values are narrowed to float but not limited to -1..1; a scenario may send an axis value
    // beyond that range.
    AxisValue Axis(const Json& j, const std::string& path) const {
        std::vector<double> v = Numbers(j, path, 2, "an array of 2 numbers [x, y]");
        return {static_cast<float>(v[0]), static_cast<float>(v[1])};
    }

    const Json& Array(const Json& j, const std::string& path) const {
        if (!j.is_array()) Fail(path, "expected an array, got " + Kind(j));
        return j;
    }

    // A stream prints up to six significant digits without trailing zeros: 0.5 stays "0.5", where
    // std::to_string would give "0.500000". It is meant for messages only, since close values can
    // print alike.
    static std::string Text(double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    }

private:
    std::string source_;
};

// Walks the JSON tree from the root down and builds the Scenario. Read sets length_ and loop_
// before it descends, and the time checks further down depend on them. length_ is set only when
// the file gives one, so a reader serves a single Read.
class ScenarioReader {
public:
    explicit ScenarioReader(std::string source) : r_(std::move(source)) {}

    Scenario Read(const Json& root) {
        // Fields are handled in the order of this code, not of the file. Length and loop have to
        // come before the devices and events, whose times are checked against them, so a file may
        // still list them last.
        r_.Fields(root, "", {"name", "length", "loop", "floorHeight", "headset", "controllers", "events"});
        Scenario s;
        if (const Json* v = Reader::Find(root, "name")) s.name = r_.String(*v, "name");
        if (const Json* v = Reader::Find(root, "length")) {
            s.length = r_.Positive(*v, "length");
            length_ = s.length;
        }
        if (const Json* v = Reader::Find(root, "loop")) {
            s.loop = r_.Bool(*v, "loop");
            // Only a loop that was asked for is refused here. When the file names neither length
            // nor loop, the struct's default of true is turned off below without a message.
            if (s.loop && s.length <= 0) r_.Fail("loop", "a scenario without a length can't loop: give length");
        }
        if (s.length <= 0) s.loop = false;
        loop_ = s.loop;
        if (const Json* v = Reader::Find(root, "floorHeight")) s.floorHeight = r_.Number(*v, "floorHeight");
        if (const Json* v = Reader::Find(root, "headset")) ReadDevice(*v, "headset", &s.headset, nullptr);
        if (const Json* v = Reader::Find(root, "controllers")) {
            r_.Array(*v, "controllers");
            // This keeps the index below within the two slots of the scenario. With fewer entries
            // the remaining controllers keep present = false and are served as not connected.
            if (v->size() > 2) r_.Fail("controllers", "at most 2 controllers (got " + std::to_string(v->size()) + ")");
            for (std::size_t i = 0; i < v->size(); ++i) {
                ControllerScript& c = s.controllers[i];
                // The same controller goes in twice: as the device that the shared fields are
                // written to, and as the controller that has inputs and a model name. The headset
                // passes null for the latter.
                ReadDevice((*v)[i], Reader::Index("controllers", i), &c, &c);
            }
        }
        if (const Json* v = Reader::Find(root, "events")) {
            r_.Array(*v, "events");
            for (std::size_t i = 0; i < v->size(); ++i)
                s.events.push_back(ReadEvent((*v)[i], Reader::Index("events", i)));
        }
        return s;
    }

private:
    // A time at which something starts; it must lie within the scenario.
    double StartTime(const Json& j, const std::string& path, bool endIncluded) {
        double t = r_.Time(j, path);
        // A length_ of 0 means no length was given, so no upper limit applies. With length 10, a
        // window starting at 10 is refused but a keyframe at 10 is accepted, because a value can
        // still be approached up to the very end.
        if (length_ > 0 && (t > length_ || (t == length_ && !endIncluded))) {
            r_.Fail(path, "time " + Reader::Text(t) + " is not within the scenario's length " + Reader::Text(length_));
        }
        return t;
    }

    // from, to and every of an object whose other fields the caller checks.
    Interval ReadInterval(const Json& j, const std::string& path) {
        Interval in;
        in.from = StartTime(r_.Need(j, path, "from"), Reader::Join(path, "from"), false);
        if (const Json* v = Reader::Find(j, "to")) {
            // "to" is compared with "from" only, not with the length, so a window may reach past
            // the end of the scenario. Left out, it stays infinite and the window remains open.
            in.to = r_.Time(*v, Reader::Join(path, "to"));
            if (in.to <= in.from) {
                r_.Fail(Reader::Join(path, "to"),
                        "must be after from (" + Reader::Text(in.from) + "), got " + Reader::Text(in.to));
            }
        }
        if (const Json* v = Reader::Find(j, "every")) {
            std::string at = Reader::Join(path, "every");
            in.every = r_.Positive(*v, at);
            // Checked before the comparison below, which would otherwise refuse the same input
            // while speaking of a window that lasts forever.
            if (in.to == kForever) r_.Fail(at, "a repeated interval needs to");
            // From 1 to 3 every 1.5 is refused, since 1.5 is less than the 2 seconds it lasts:
            // Covers would then be true at every time from 1 on, with no gap. Equal values are
            // allowed and give windows that follow each other directly.
            if (in.every < in.to - in.from) {
                r_.Fail(at, "repeats every " + Reader::Text(in.every) + " s but lasts " +
                                Reader::Text(in.to - in.from) + " s: every must be at least to - from");
            }
        }
        return in;
    }

    // Accepts two forms: a bare value that holds all the time, or an object with a base value and
    // windows that override it. `fallback` is the base when the object lists windows only.
    // readValue supplies the type's own check for the base and for each window.
    template <typename T, typename ReadValue>
    IntervalTrack<T> ReadTrack(const Json& j, const std::string& path, T fallback, ReadValue readValue) {
        IntervalTrack<T> track;
        track.value = fallback;
        if (!j.is_object()) {
            track.value = readValue(j, path);
            return track;
        }
        r_.Fields(j, path, {"value", "intervals"});
        if (const Json* v = Reader::Find(j, "value")) track.value = readValue(*v, Reader::Join(path, "value"));
        if (const Json* v = Reader::Find(j, "intervals")) {
            std::string list = Reader::Join(path, "intervals");
            r_.Array(*v, list);
            for (std::size_t i = 0; i < v->size(); ++i) {
                std::string at = Reader::Index(list, i);
                const Json& e = (*v)[i];
                r_.Fields(e, at, {"from", "to", "every", "value"});
                typename IntervalTrack<T>::Entry entry;
                entry.interval = ReadInterval(e, at);
                // Unlike the base value, a window's value is required, since a window without one
                // would have nothing to override with. Entries keep the file's order, which
                // decides between overlapping windows: the later one wins.
                entry.value = readValue(r_.Need(e, at, "value"), Reader::Join(at, "value"));
                track.intervals.push_back(entry);
            }
        }
        return track;
    }

    Easing ReadEasing(const Json& j, const std::string& path) {
        // Names are matched exactly, so "Linear" is refused.
        std::string name = r_.String(j, path);
        if (name == "linear") return Easing::Linear;
        if (name == "step") return Easing::Step;
        if (name == "smooth") return Easing::Smooth;
        r_.Fail(path, "unknown interpolation \"" + name + "\" (known: linear, step, smooth)");
    }

    // Keyframe times: from 0 on, strictly increasing, within the scenario.
    double KeyTime(const Json& j, const std::string& path, double previous, bool first) {
        double t = StartTime(j, path, true);
        // Equal times are refused too, because Locate divides by the distance between neighbouring
        // keys. For the first key `previous` has no meaning and is skipped. That key needn't be at
        // 0: its value also holds for the time before it.
        if (!first && t <= previous) {
            r_.Fail(path, "keyframe times must increase: " + Reader::Text(t) + " does not come after " +
                              Reader::Text(previous));
        }
        return t;
    }

    // Every value of the track within min..max.
    NumberTrack ReadNumberTrack(const Json& j, const std::string& path, double min, double max) {
        NumberTrack track;
        if (!j.is_object()) {
            // A bare number becomes a single key, which Locate treats as a constant, so the
            // evaluation needs no separate case.
            track.keys = {{0, r_.Between(j, path, min, max)}};
            return track;
        }
        r_.Fields(j, path, {"keyframes", "interpolation"});
        std::string list = Reader::Join(path, "keyframes");
        const Json& keys = r_.Array(r_.Need(j, path, "keyframes"), list);
        if (keys.empty()) r_.Fail(list, "needs at least one keyframe");
        // A new track starts with a default key at time 0. It has to go, or it would stay in front
        // of the keys from the file.
        track.keys.clear();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::string at = Reader::Index(list, i);
            r_.Fields(keys[i], at, {"t", "value"});
            NumberTrack::Key key;
            key.t = KeyTime(r_.Need(keys[i], at, "t"), Reader::Join(at, "t"), i ? track.keys.back().t : 0, i == 0);
            // Checking the keys is enough to keep the whole track in range, because each easing
            // yields a weight between 0 and 1 and so stays between two neighbouring keys.
            key.value = r_.Between(r_.Need(keys[i], at, "value"), Reader::Join(at, "value"), min, max);
            track.keys.push_back(key);
        }
        if (const Json* v = Reader::Find(j, "interpolation"))
            track.easing = ReadEasing(*v, Reader::Join(path, "interpolation"));
        return track;
    }

    // The optional "euler" or "quaternion" of an object; identity without.
    krnpose::Quat ReadOrientation(const Json& j, const std::string& path) {
        const Json* euler = Reader::Find(j, "euler");
        const Json* quaternion = Reader::Find(j, "quaternion");
        // With both given there would be no telling which is meant, so neither is preferred. The
        // caller has to list both names in its own Fields call, since this method checks no other
        // fields.
        if (euler && quaternion) r_.Fail(Reader::Join(path, "quaternion"), "give either euler or quaternion, not both");
        if (euler) {
            std::vector<double> v = r_.Numbers(*euler, Reader::Join(path, "euler"), 3,
                                               "an array of 3 angles in degrees [yaw, pitch, roll]");
            return krnpose::QuatFromEuler({v[0], v[1], v[2]});
        }
        if (quaternion) {
            std::string at = Reader::Join(path, "quaternion");
            std::vector<double> v = r_.Numbers(*quaternion, at, 4, "an array of 4 numbers [w, x, y, z]");
            // Only the exact zero is refused, because it can't be scaled to length 1. Other
            // lengths are fine: [2, 0, 0, 0] is normalized to [1, 0, 0, 0].
            if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) r_.Fail(at, "a zero quaternion is no rotation");
            return krnpose::Normalized({v[0], v[1], v[2], v[3]});
        }
        return {};
    }

    Oscillator ReadOscillator(const Json& j, const std::string& path) {
        r_.Fields(j, path, {"amplitude", "period", "phase"});
        Oscillator o;
        // The amplitude may be negative, which makes the swing start in the other direction. The
        // period is required and positive, as Oscillator::At divides by it.
        o.amplitude = r_.Number(r_.Need(j, path, "amplitude"), Reader::Join(path, "amplitude"));
        o.period = r_.Positive(r_.Need(j, path, "period"), Reader::Join(path, "period"));
        if (const Json* v = Reader::Find(j, "phase")) o.phase = r_.Number(*v, Reader::Join(path, "phase"));
        return o;
    }

    PoseTrack ReadPose(const Json& j, const std::string& path) {
        // Find yields nothing for a value that isn't an object, so without this test a bare number
        // would be told to give keyframes, orbit or nod instead of being told its type is wrong.
        if (!j.is_object()) r_.Fail(path, "expected an object, got " + Reader::Kind(j));
        const char* kinds[] = {"keyframes", "orbit", "nod"};
        const char* kind = nullptr;
        // Looks for exactly one kind of motion. `kind` keeps the one found so far, so that a
        // second one can be refused with both names in the message.
        for (const char* k : kinds) {
            if (!Reader::Find(j, k)) continue;
            if (kind)
                r_.Fail(Reader::Join(path, k),
                        std::string("give one of keyframes, orbit or nod, not both ") + kind + " and " + k);
            kind = k;
        }
        if (!kind) {
            // Run first so that a misspelt name such as "orbits" is reported as an unknown field;
            // only an object without such a field gets to the general message below.
            r_.Fields(j, path, {"keyframes", "orbit", "nod", "interpolation"});
            r_.Fail(path, "needs one of keyframes, orbit or nod");
        }
        PoseTrack track;
        std::string inner = Reader::Join(path, kind);
        if (std::strcmp(kind, "keyframes") == 0) {
            r_.Fields(j, path, {"keyframes", "interpolation"});
            // Reading a const object with [] requires that the key exists; the search above has
            // proved that. The same holds for "orbit" and "nod" below.
            const Json& keys = r_.Array(j["keyframes"], inner);
            if (keys.empty()) r_.Fail(inner, "needs at least one keyframe");
            // Removes the default key, as in ReadNumberTrack, before the keys from the file are
            // added.
            track.keys.clear();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                std::string at = Reader::Index(inner, i);
                r_.Fields(keys[i], at, {"t", "position", "euler", "quaternion"});
                PoseTrack::Key key;
                key.t = KeyTime(r_.Need(keys[i], at, "t"), Reader::Join(at, "t"), i ? track.keys.back().t : 0, i == 0);
                key.pose.position = r_.Vector(r_.Need(keys[i], at, "position"), Reader::Join(at, "position"));
                key.pose.orientation = ReadOrientation(keys[i], at);
                track.keys.push_back(key);
            }
            if (const Json* v = Reader::Find(j, "interpolation"))
                track.easing = ReadEasing(*v, Reader::Join(path, "interpolation"));
        } else if (std::strcmp(kind, "orbit") == 0) {
            // The narrower list refuses "interpolation" next to an orbit, where it would have no
            // effect. The nod branch does the same.
            r_.Fields(j, path, {"orbit"});
            const Json& o = j["orbit"];
            r_.Fields(o, inner, {"center", "radius", "period", "phase", "clockwise", "turn", "euler", "quaternion"});
            track.kind = PoseTrack::Kind::Orbit;
            track.center = r_.Vector(r_.Need(o, inner, "center"), Reader::Join(inner, "center"));
            // A radius of 0 is allowed: the device then stays at the center, and with "turn" it
            // spins on the spot.
            track.radius = r_.NonNegative(r_.Need(o, inner, "radius"), Reader::Join(inner, "radius"));
            track.period = r_.Positive(r_.Need(o, inner, "period"), Reader::Join(inner, "period"));
            if (const Json* v = Reader::Find(o, "phase")) track.phase = r_.Number(*v, Reader::Join(inner, "phase"));
            if (const Json* v = Reader::Find(o, "clockwise"))
                track.clockwise = r_.Bool(*v, Reader::Join(inner, "clockwise"));
            if (const Json* v = Reader::Find(o, "turn")) track.turn = r_.Bool(*v, Reader::Join(inner, "turn"));
            track.orientation = ReadOrientation(o, inner);
        } else {
            r_.Fields(j, path, {"nod"});
            const Json& n = j["nod"];
            r_.Fields(n, inner, {"position", "yaw", "pitch", "roll"});
            // An angle that isn't given keeps its oscillator's amplitude of 0 and so stays at 0
            // degrees; a nod with a position alone is a device at rest.
            track.kind = PoseTrack::Kind::Nod;
            track.position = r_.Vector(r_.Need(n, inner, "position"), Reader::Join(inner, "position"));
            if (const Json* v = Reader::Find(n, "yaw")) track.yaw = ReadOscillator(*v, Reader::Join(inner, "yaw"));
            if (const Json* v = Reader::Find(n, "pitch"))
                track.pitch = ReadOscillator(*v, Reader::Join(inner, "pitch"));
            if (const Json* v = Reader::Find(n, "roll")) track.roll = ReadOscillator(*v, Reader::Join(inner, "roll"));
        }
        return track;
    }

    // Reads buttons and touches alike; `touch` only selects which slot mapping an input must fit
    // and the matching message.
    std::vector<ByteInterval> ReadBytes(const Json& j, const std::string& path, bool touch) {
        std::vector<ByteInterval> out;
        r_.Array(j, path);
        for (std::size_t i = 0; i < j.size(); ++i) {
            std::string at = Reader::Index(path, i);
            r_.Fields(j[i], at, {"input", "from", "to", "every", "value"});
            ByteInterval b;
            b.input = static_cast<int>(r_.Integer(r_.Need(j[i], at, "input"), Reader::Join(at, "input"),
                                                  std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            // Evaluate uses the slot as an array index without looking at it again, so an input
            // without a slot must not get past this point. The integer read above lets the whole
            // int range through, so that this message can name the usable inputs.
            if ((touch ? TouchSlot(b.input) : PressedSlot(b.input)) < 0) {
                r_.Fail(Reader::Join(at, "input"),
                        "input " + std::to_string(b.input) + " has no " +
                            (touch ? "touch slot: use 16 or 17" : "button slot: use 0-9, 16 or 17"));
            }
            b.interval = ReadInterval(j[i], at);
            // Left out, the value is 1, meaning held. An explicit 0 is useful too: placed after a
            // longer press, it releases the input for the length of its own window.
            if (const Json* v = Reader::Find(j[i], "value")) b.value = r_.Flag(*v, Reader::Join(at, "value"));
            out.push_back(b);
        }
        return out;
    }

    std::vector<AxisInterval> ReadAxes(const Json& j, const std::string& path) {
        std::vector<AxisInterval> out;
        r_.Array(j, path);
        for (std::size_t i = 0; i < j.size(); ++i) {
            std::string at = Reader::Index(path, i);
            const Json& e = j[i];
            r_.Fields(e, at, {"input", "from", "to", "every", "value", "ramp", "circle"});
            AxisInterval a;
            a.input = static_cast<int>(r_.Integer(r_.Need(e, at, "input"), Reader::Join(at, "input"),
                                                  std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            if (TouchSlot(a.input) < 0) {
                r_.Fail(Reader::Join(at, "input"), "input " + std::to_string(a.input) + " has no axis: use 16 or 17");
            }
            a.interval = ReadInterval(e, at);
            // Counts the kinds present, so that none and several are refused by one test. After
            // it, the final else below can only mean a circle.
            int kinds = (Reader::Find(e, "value") ? 1 : 0) + (Reader::Find(e, "ramp") ? 1 : 0) +
                        (Reader::Find(e, "circle") ? 1 : 0);
            if (kinds != 1) r_.Fail(at, "give exactly one of value, ramp or circle");
            if (const Json* v = Reader::Find(e, "value")) {
                a.value = r_.Axis(*v, Reader::Join(at, "value"));
            } else if (const Json* ramp = Reader::Find(e, "ramp")) {
                std::string rp = Reader::Join(at, "ramp");
                r_.Fields(*ramp, rp, {"start", "end"});
                a.kind = AxisInterval::Kind::Ramp;
                a.value = r_.Axis(r_.Need(*ramp, rp, "start"), Reader::Join(rp, "start"));
                a.end = r_.Axis(r_.Need(*ramp, rp, "end"), Reader::Join(rp, "end"));
                // A ramp is spread over the length of its window. Without an end there is no span
                // to divide by, and AxisInterval::At would stay at the start value.
                if (a.interval.to == kForever) r_.Fail(Reader::Join(at, "to"), "a ramp needs an end: give to");
            } else {
                const Json& c = e["circle"];
                std::string cp = Reader::Join(at, "circle");
                r_.Fields(c, cp, {"radius", "period", "phase", "clockwise"});
                a.kind = AxisInterval::Kind::Circle;
                // Without a radius the circle keeps the struct's default of 1. The period is
                // required and counts from the start of each repetition of the window, so the
                // motion starts anew every time.
                if (const Json* v = Reader::Find(c, "radius"))
                    a.radius = r_.NonNegative(*v, Reader::Join(cp, "radius"));
                a.period = r_.Positive(r_.Need(c, cp, "period"), Reader::Join(cp, "period"));
                if (const Json* v = Reader::Find(c, "phase")) a.phase = r_.Number(*v, Reader::Join(cp, "phase"));
                if (const Json* v = Reader::Find(c, "clockwise"))
                    a.clockwise = r_.Bool(*v, Reader::Join(cp, "clockwise"));
            }
            out.push_back(a);
        }
        return out;
    }

    // Fills the fields that both kinds of device share, then the inputs if `controller` is given.
    // In that case both pointers must refer to the same object, or its parts would end up in two
    // places.
    void ReadDevice(const Json& j, const std::string& path, DeviceScript* device, ControllerScript* controller) {
        if (controller) {
            r_.Fields(
                j, path,
                {"connected", "degreeOfFreedom", "battery", "pose", "renderModelName", "buttons", "touches", "axes"});
        } else {
            r_.Fields(j, path, {"connected", "degreeOfFreedom", "battery", "pose"});
        }
        // Being named in the file is what makes a device present, so even an empty object {} gives
        // a connected device with the defaults below.
        device->present = true;
        auto flag = [this](const Json& v, const std::string& p) { return r_.Flag(v, p); };
        auto dof = [this](const Json& v, const std::string& p) {
            // Any number from 0 on is accepted, not just 3 and 6, so a scenario can also report
            // unusual values.
            return static_cast<std::int32_t>(r_.Integer(v, p, 0, std::numeric_limits<std::int32_t>::max()));
        };
        // These defaults apply only to a device that is described. The struct's own defaults are
        // zeros, which suit one that isn't.
        device->connected.value = 1;
        device->degreeOfFreedom.value = 6;
        device->battery.keys = {{0, 100}};
        if (const Json* v = Reader::Find(j, "connected")) {
            // ReadTrack builds a new track that replaces the one set above, so the default has to
            // be passed again as the fallback for an object without "value".
            device->connected = ReadTrack<std::uint8_t>(*v, Reader::Join(path, "connected"), 1, flag);
        }
        if (const Json* v = Reader::Find(j, "degreeOfFreedom")) {
            device->degreeOfFreedom = ReadTrack<std::int32_t>(*v, Reader::Join(path, "degreeOfFreedom"), 6, dof);
        }
        if (const Json* v = Reader::Find(j, "battery"))
            device->battery = ReadNumberTrack(*v, Reader::Join(path, "battery"), 0, 100);
        if (const Json* v = Reader::Find(j, "pose")) device->pose = ReadPose(*v, Reader::Join(path, "pose"));
        if (!controller) return;
        if (const Json* v = Reader::Find(j, "renderModelName")) {
            std::string at = Reader::Join(path, "renderModelName");
            controller->renderModelName = r_.String(*v, at);
            // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8
            // counts twice. A name of exactly 32 bytes is accepted.
            if (controller->renderModelName.size() > 32) {
                r_.Fail(at, "at most 32 bytes (got " + std::to_string(controller->renderModelName.size()) + ")");
            }
            // JSON can carry a NUL as an escape. Inside the name it would look like the end of the
            // text to a host that reads up to the first zero.
            if (controller->renderModelName.find('\0') != std::string::npos) r_.Fail(at, "contains a NUL character");
        }
        if (const Json* v = Reader::Find(j, "buttons"))
            controller->buttons = ReadBytes(*v, Reader::Join(path, "buttons"), false);
        if (const Json* v = Reader::Find(j, "touches"))
            controller->touches = ReadBytes(*v, Reader::Join(path, "touches"), true);
        if (const Json* v = Reader::Find(j, "axes")) controller->axes = ReadAxes(*v, Reader::Join(path, "axes"));
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    EventScript ReadEvent(const Json& j, const std::string& path) {
        r_.Fields(j, path, {"at", "every", "type", "payload", "payloadHex"});
        EventScript e;
        // Without a loop an event exactly at the length still happens, since running time passes
        // it. With a loop, EventsBetween ends each pass before the length, so the event would
        // never come: at length 10, "at": 10 is accepted only without a loop.
        e.at = StartTime(r_.Need(j, path, "at"), Reader::Join(path, "at"), !loop_);
        if (const Json* v = Reader::Find(j, "every")) e.every = r_.Positive(*v, Reader::Join(path, "every"));
        e.type = r_.Int32(r_.Need(j, path, "type"), Reader::Join(path, "type"));
        const Json* bytes = Reader::Find(j, "payload");
        const Json* hex = Reader::Find(j, "payloadHex");
        if (bytes && hex) r_.Fail(Reader::Join(path, "payloadHex"), "give either payload or payloadHex, not both");
        if (bytes) {
            std::string at = Reader::Join(path, "payload");
            r_.Array(*bytes, at);
            // Fewer bytes are fine: the payload starts as zeros, and those not given stay that
            // way. With neither form given, the whole payload is zero.
            if (bytes->size() > 28) r_.Fail(at, "at most 28 bytes (got " + std::to_string(bytes->size()) + ")");
            for (std::size_t i = 0; i < bytes->size(); ++i) {
                e.payload[i] = static_cast<std::uint8_t>(r_.Integer((*bytes)[i], Reader::Index(at, i), 0, 255));
            }
        }
        if (hex) {
            std::string at = Reader::Join(path, "payloadHex");
            std::string text = r_.String(*hex, at);
            // Two digits make one byte, so 56 characters fill the 28 bytes. An even count also
            // makes sure that the loop below can read the character at i + 1.
            if (text.size() % 2 != 0 || text.size() > 56) {
                r_.Fail(at,
                        "expected an even number of hex digits, at most 56 (got " + std::to_string(text.size()) + ")");
            }
            for (std::size_t i = 0; i < text.size(); i += 2) {
                int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
                // Characters are counted from 1 in the message: with i = 4, a wrong first digit is
                // character 5 and a wrong second one is character 6.
                if (hi < 0 || lo < 0)
                    r_.Fail(at, "not a hex digit at character " + std::to_string(hi < 0 ? i + 1 : i + 2));
                // "1f" gives 1 * 16 + 15 = 31, and the pair starting at character i goes to byte i
                // / 2.
                e.payload[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
            }
        }
        return e;
    }

    Reader r_;
    // The scenario's length for the time checks; 0 while none is given, which lifts the upper
    // limit.
    double length_ = 0;
    // Whether the scenario really loops, after a missing length has turned the default off; it
    // decides if an event may lie at the very end.
    bool loop_ = false;
};

}  // namespace

std::string JsonErrorAt(const std::string& text, std::size_t byte, const std::string& what) {
    // Line and column of the byte where parsing stopped.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    std::string why = what;
    std::size_t cut = why.find(": ", why.find("column"));
    if (why.find("column") != std::string::npos && cut != std::string::npos) why = why.substr(cut + 2);
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why;
}

Scenario ParseScenario(const std::string& text, const std::string& source) {
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::parse_error& e) {
        std::string at = JsonErrorAt(text, e.byte, e.what());
        std::size_t place = at.find(": ");
        throw ScenarioError(source + ": " + at.substr(0, place) + ": not valid JSON: " + at.substr(place + 2));
    }
    Scenario scenario = ScenarioReader(source).Read(root);
    if (scenario.name.empty()) scenario.name = source;
    return scenario;
}

Scenario LoadScenarioFile(const std::string& path) {
    // Binary mode keeps line endings as they are, so the positions counted by ParseScenario match
    // the bytes of the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot open: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ScenarioError(path + ": cannot read");
    return ParseScenario(text.str(), path);
}

}  // namespace devsim
