/*
 * Works out what one reply holds at a given running time. Evaluate maps the running time to
 * scenario time once, through LocalTime, then asks the tracks of each device that is present for
 * their value there; it keeps no state, so calls may come in any time order. Keyframe tracks share
 * Locate and Ease, while buttons, touches and axes are switched by Interval windows. Events stay
 * out of Evaluate: EventsBetween lists the occurrences in a span of running time, and
 * MakeEventRecord turns one script into a record.
 */
#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace devsim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Step gives 0, so the earlier key's value holds until Locate moves on to the next pair at the
// next key's time. Smooth flattens both ends: u = 0.25 becomes 0.0625 * 2.5 = 0.15625.
double Ease(Easing easing, double u) {
    switch (easing) {
        case Easing::Step: return 0;
        case Easing::Smooth: return u * u * (3 - 2 * u);
        case Easing::Linear: break;
    }
    return u;
}

// Index i of the keyframe pair [i, i+1] around t and the fraction u between
// them; t outside the keys holds the first or last one (i == i+1 then).
template <typename Key>
void Locate(const std::vector<Key>& keys, double t, std::size_t* i, std::size_t* j, double* u) {
    if (keys.size() == 1 || t <= keys.front().t) {
        *i = *j = 0;
        *u = 0;
        return;
    }
    if (t >= keys.back().t) {
        *i = *j = keys.size() - 1;
        *u = 0;
        return;
    }
    // The returns above leave t strictly between the first and last key, so both neighbours exist.
    // With keys at 0, 2 and 6 and t = 3, j is 2, i is 1 and u is (3 - 2) / (6 - 2) = 0.25. Key
    // times must strictly increase, or the divisor could be 0.
    auto after = std::upper_bound(keys.begin(), keys.end(), t, [](double v, const Key& k) { return v < k.t; });
    *j = static_cast<std::size_t>(after - keys.begin());
    *i = *j - 1;
    *u = (t - keys[*i].t) / (keys[*j].t - keys[*i].t);
}

void FillStatus(const DeviceScript& script, double t, DeviceStatus* status) {
    if (!script.present) return;  // an absent device stays all zero: not connected
    status->connected = script.connected.At(t);
    status->degreeOfFreedom = script.degreeOfFreedom.At(t);
    status->batteryPercentage = static_cast<float>(script.battery.At(t));
}

void FillPose(const DeviceScript& script, double t, std::int32_t origin, double floorHeight, PoseRecord* record) {
    record->originModel = origin;
    if (!script.present) {
        // Still a valid transform, so that a host can always use it.
        std::array<float, 16> identity = krnpose::PoseMatrix({}, {});
        std::memcpy(record->poseMatrix, identity.data(), sizeof record->poseMatrix);
        return;
    }
    Pose pose = script.pose.At(t);
    // Scripts hold eye-level positions; only the floor origin raises them. Another origin value is
    // echoed in the record with the eye-level position.
    if (origin == kOriginFloorLevel) pose.position.y += floorHeight;
    std::array<float, 16> matrix = krnpose::PoseMatrix(pose.position, pose.orientation);
    std::memcpy(record->poseMatrix, matrix.data(), sizeof record->poseMatrix);
}

}  // namespace

bool Interval::Covers(double t) const {
    if (t < from) return false;
    // Here `to` only sets the width of the window, and the repetition has no end. From 1 to 1.5
    // every 2, t = 3.2 gives 0.2 < 0.5 and is covered; t = 4 gives 1 and is not.
    if (every > 0) return std::fmod(t - from, every) < to - from;
    return t < to;
}

double Interval::Elapsed(double t) const {
    if (every > 0) return std::fmod(t - from, every);
    return t - from;
}

double NumberTrack::At(double t) const {
    std::size_t i, j;
    double u;
    Locate(keys, t, &i, &j, &u);
    if (i == j) return keys[i].value;
    return keys[i].value + (keys[j].value - keys[i].value) * Ease(easing, u);
}

double Oscillator::At(double t) const {
    if (amplitude == 0) return 0;
    return amplitude * std::sin(2 * kPi * (t / period + phase));
}

Pose PoseTrack::At(double t) const {
    switch (kind) {
        case Kind::Orbit: {
            // A phase of 0.25 at t = 0 gives 90 degrees, so the device starts at center.x -
            // radius, level with the center in z.
            double turns = t / period + phase;
            double angle = 2 * kPi * (clockwise ? -turns : turns);
            // Angle 0 is in front of the center; counter-clockwise seen from
            // above is towards -x first.
            Pose pose;
            pose.position = {center.x - radius * std::sin(angle), center.y, center.z - radius * std::cos(angle)};
            pose.orientation = orientation;
            if (turn) {
                krnpose::Quat yaw = krnpose::QuatFromEuler({angle * 180 / kPi, 0, 0});
                pose.orientation = krnpose::Multiply(yaw, orientation);
            }
            return pose;
        }
        case Kind::Nod: return {position, krnpose::QuatFromEuler({yaw.At(t), pitch.At(t), roll.At(t)})};
        case Kind::Keyframes: break;
    }
    std::size_t i, j;
    double u;
    Locate(keys, t, &i, &j, &u);
    if (i == j) return keys[i].pose;
    double e = Ease(easing, u);
    return {krnpose::Lerp(keys[i].pose.position, keys[j].pose.position, e),
            krnpose::Slerp(keys[i].pose.orientation, keys[j].pose.orientation, e)};
}

AxisValue AxisInterval::At(double t) const {
    double elapsed = interval.Elapsed(t);
    switch (kind) {
        case Kind::Ramp: {
            double span = interval.to - interval.from;
            // An endless window has no finite span, so it holds the start value. Inside a window
            // elapsed stays below span, so the end value is approached, not reached.
            double u = std::isfinite(span) && span > 0 ? std::clamp(elapsed / span, 0.0, 1.0) : 0.0;
            return {static_cast<float>(value.x + (end.x - value.x) * u),
                    static_cast<float>(value.y + (end.y - value.y) * u)};
        }
        case Kind::Circle: {
            double angle = 2 * kPi * (elapsed / period + phase);
            if (clockwise) angle = -angle;
            return {static_cast<float>(radius * std::cos(angle)), static_cast<float>(radius * std::sin(angle))};
        }
        case Kind::Constant: break;
    }
    return value;
}

int PressedSlot(int input) {
    if (input >= 0 && input <= 9) return input;
    // The slots are packed: 16 and 17 follow 0-9 as slots 10 and 11.
    if (input == 16 || input == 17) return input - 6;
    return -1;
}

int TouchSlot(int input) {
    if (input == 16 || input == 17) return input - 16;
    return -1;
}

double Scenario::LocalTime(double t) const {
    if (length <= 0) return t;
    // With length 10, a running time of 23.5 becomes 3.5 and exactly 10 becomes 0; without loop
    // both are held at 10.
    if (loop) return std::fmod(t, length);
    return std::min(t, length);
}

SimulatorState Evaluate(const Scenario& scenario, double runningTime, std::int32_t origin) {
    SimulatorState state;
    // Whatever isn't written below must read as zero: absent devices, inputs outside their windows
    // and the tail of a short model name.
    std::memset(&state, 0, sizeof state);
    double t = scenario.LocalTime(std::max(0.0, runningTime));

    FillPose(scenario.headset, t, origin, scenario.floorHeight, &state.poses[0]);
    FillStatus(scenario.headset, t, &state.headset);
    for (std::size_t c = 0; c < 2; ++c) {
        const ControllerScript& script = scenario.controllers[c];
        ControllerState& out = state.controllers[c];
        FillPose(script, t, origin, scenario.floorHeight, &state.poses[c + 1]);
        FillStatus(script, t, &out.status);
        if (!script.present) continue;
        // Later entries win where intervals overlap.
        for (const ByteInterval& b : script.buttons) {
            // The slot is used unchecked, so an input that maps to -1 must be refused when the
            // scenario is read.
            if (b.interval.Covers(t)) out.pressed[PressedSlot(b.input)] = b.value;
        }
        for (const ByteInterval& b : script.touches) {
            if (b.interval.Covers(t)) out.touched[TouchSlot(b.input)] = b.value;
        }
        for (const AxisInterval& a : script.axes) {
            if (a.interval.Covers(t)) out.axes[TouchSlot(a.input)] = a.At(t);
        }
        std::memcpy(out.renderModelName, script.renderModelName.data(),
                    std::min(script.renderModelName.size(), sizeof out.renderModelName));
    }
    return state;
}

// The span leaves out t0 and includes t1, so calls that each start at the previous t1 report an
// occurrence once.
std::vector<EventOccurrence> EventsBetween(const Scenario& scenario, double t0, double t1) {
    std::vector<EventOccurrence> found;
    if (t1 <= t0 || scenario.events.empty()) return found;
    bool wraps = scenario.loop && scenario.length > 0;
    double length = scenario.length;
    // Loops that overlap (t0, t1]; a single pass when nothing wraps.
    long long firstLoop = 0, lastLoop = 0;
    if (wraps) {
        // With length 10, the span (18, 31] visits loops 1 to 3. A negative t0 lets an event at 0
        // count without starting at loop -1.
        firstLoop = static_cast<long long>(std::floor(std::max(0.0, t0) / length));
        lastLoop = static_cast<long long>(std::floor(t1 / length));
    }
    for (long long loop = firstLoop; loop <= lastLoop; ++loop) {
        double base = wraps ? static_cast<double>(loop) * length : 0;
        for (std::size_t index = 0; index < scenario.events.size(); ++index) {
            const EventScript& e = scenario.events[index];
            double first = base + e.at;
            // The repetitions of one loop end with it.
            double limit = wraps ? base + length : std::numeric_limits<double>::infinity();
            if (e.every > 0) {
                // First repetition after t0.
                double n = first > t0 ? 0 : std::floor((t0 - first) / e.every) + 1;
                // With first = 1, every = 2 and t0 = 5, n is 3 and the first hit is 7. Multiplying
                // by k keeps rounding errors from adding up.
                for (double k = n;; k += 1) {
                    double at = first + k * e.every;
                    if (at > t1 || at >= limit) break;
                    if (at > t0) found.push_back({at, index});
                }
            } else if (first > t0 && first <= t1 && first < limit) {
                found.push_back({first, index});
            }
        }
    }
    // Hits were gathered event by event, so those of one loop can be out of time order until here.
    std::stable_sort(found.begin(), found.end(), [](const EventOccurrence& a, const EventOccurrence& b) {
        return a.time < b.time || (a.time == b.time && a.index < b.index);
    });
    return found;
}

EventRecord MakeEventRecord(const EventScript& script) {
    EventRecord record;
    record.type = script.type;
    std::memcpy(record.payload, script.payload.data(), sizeof record.payload);
    return record;
}

}  // namespace devsim
