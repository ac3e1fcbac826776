// A scenario: what the simulated headset and controllers do over time, and
// how it turns into the SimulatorState of one reply.
#pragma once

#include "Korrin_Simulator.h"
#include "pose_math.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace devsim {

// A time window [from, to), repeated every `every` seconds from `from` on
// when `every` is positive.
struct Interval {
    double from = 0;
    double to = std::numeric_limits<double>::infinity();
    double every = 0;

    bool Covers(double t) const;
    // Seconds since the start of the window repetition that covers t.
    double Elapsed(double t) const;
};

// A value that is `value` except inside the listed intervals, where the last
// interval that covers the time gives it.
template <typename T>
struct IntervalTrack {
    struct Entry {
        Interval interval;
        T value{};
    };
    T value{};
    std::vector<Entry> intervals;

    T At(double t) const {
        for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
            if (it->interval.Covers(t)) return it->value;
        }
        return value;
    }
};

enum class Easing { Linear, Step, Smooth };

// A number over time: keyframes, interpolated; one keyframe is a constant.
struct NumberTrack {
    struct Key {
        double t = 0;
        double value = 0;
    };
    std::vector<Key> keys{{0, 0}};
    Easing easing = Easing::Linear;

    double At(double t) const;
};

struct Oscillator {
    double amplitude = 0;  // degrees
    double period = 1;     // seconds
    double phase = 0;      // fraction of a period
    double At(double t) const;
};

struct Pose {
    krnpose::Vec3 position;
    krnpose::Quat orientation;
};

struct PoseTrack {
    enum class Kind { Keyframes, Orbit, Nod };
    Kind kind = Kind::Keyframes;

    struct Key {
        double t = 0;
        Pose pose;
    };
    std::vector<Key> keys{{}};
    Easing easing = Easing::Linear;

    // Orbit: a circle in the horizontal plane about `center`.
    krnpose::Vec3 center;
    double radius = 0;
    double period = 1;
    double phase = 0;  // fraction of a turn; 0 starts in front (-z) of the center
    bool clockwise = false;
    bool turn = false;          // yaw the orientation along with the orbit
    krnpose::Quat orientation;  // orbit's base orientation

    // Nod: a fixed position and oscillating angles.
    krnpose::Vec3 position;
    Oscillator yaw, pitch, roll;

    Pose At(double t) const;
};

struct DeviceScript {
    bool present = false;  // described in the scenario at all
    IntervalTrack<std::uint8_t> connected;
    IntervalTrack<std::int32_t> degreeOfFreedom;
    NumberTrack battery;
    PoseTrack pose;
};

// One input (by the id the host queries) held in some state over intervals.
struct ByteInterval {
    int input = 0;
    Interval interval;
    std::uint8_t value = 1;
};

struct AxisInterval {
    enum class Kind { Constant, Ramp, Circle };
    int input = 16;
    Interval interval;
    Kind kind = Kind::Constant;
    AxisValue value{0, 0};  // constant value, or start of the ramp
    AxisValue end{0, 0};    // end of the ramp
    double radius = 1;      // circle
    double period = 1;
    double phase = 0;
    bool clockwise = false;

    AxisValue At(double t) const;
};

struct ControllerScript : DeviceScript {
    std::string renderModelName;
    std::vector<ByteInterval> buttons;
    std::vector<ByteInterval> touches;
    std::vector<AxisInterval> axes;
};

struct EventScript {
    double at = 0;
    double every = 0;  // repeat within each loop of the scenario
    std::int32_t type = 0;
    std::array<std::uint8_t, 28> payload{};
};

struct Scenario {
    std::string name;
    double length = 0;  // seconds; 0: nothing happens after the last time given
    bool loop = true;
    double floorHeight = 1.6;
    DeviceScript headset;
    std::array<ControllerScript, 2> controllers;
    std::vector<EventScript> events;

    // Scenario time for a running time (looped or held at the end).
    double LocalTime(double t) const;
};

// The origin models the simulator serves.
constexpr std::int32_t kOriginEyeLevel = 0;
constexpr std::int32_t kOriginFloorLevel = 1;

// The reply at running time t for a request that asked for `origin`; no
// event in it (see EventClock).
SimulatorState Evaluate(const Scenario& scenario, double t, std::int32_t origin);

// Input id (0-9, 16, 17) to its slot in `pressed`, or -1; to its slot in
// `touched` and `axes` (16, 17), or -1.
int PressedSlot(int input);
int TouchSlot(int input);

struct EventOccurrence {
    double time = 0;        // running time
    std::size_t index = 0;  // in Scenario::events
};

// Every event occurrence with running time in (t0, t1], in time order
// (equal times in list order).
std::vector<EventOccurrence> EventsBetween(const Scenario& scenario, double t0, double t1);

EventRecord MakeEventRecord(const EventScript& script);

// Refusal of a scenario: "FILE: PLACE: WHAT".
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads a scenario file; throws ScenarioError.
Scenario LoadScenarioFile(const std::string& path);
// Parses scenario text; `source` names it in the messages.
Scenario ParseScenario(const std::string& text, const std::string& source);

// Where JSON text stopped parsing, and why: "line L, column C: WHAT", from
// the parser's byte position (1-based) and its message (`what`, without the
// parser's own tag and place). For the scenarios and the control messages.
std::string JsonErrorAt(const std::string& text, std::size_t byte, const std::string& what);

// The built-in scenario, and its JSON text.
const char* DefaultScenarioText();
Scenario DefaultScenario();

}  // namespace devsim
