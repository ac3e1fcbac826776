#include "replay.h"

#include "names.h"
#include "pose_math.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

using Json = nlohmann::ordered_json;

ReplayPlayer::ReplayPlayer(const krnrec::Recording& recording, const std::string& name, ReplayOptions options)
    : options_(std::move(options)) {
    for (const krnrec::Exchange& e : recording.exchanges) {
        // Failed exchanges stay in the file; the replay serves replies.
        if (!e.HasState()) continue;
        Reply r;
        r.time = e.time;
        r.state = e.State();
        r.hasEvent = r.state.eventPending != 0;
        r.event = r.state.event;
        r.state.eventPending = 0;
        r.origin = e.origin;
        replies_.push_back(r);
    }
    if (replies_.empty()) throw krnrec::RecordingError(name + ": holds no whole reply to replay");
    if (!(options_.speed > 0)) options_.speed = 1;
    // The play starts with the first reply, not with the time the
    // recording waited for its first host.
    clock_.Start(replies_.front().time, options_.speed);
}

double ReplayPlayer::Now() const { return clock_.Now(); }

void ReplayPlayer::Pause() { clock_.Pause(); }

void ReplayPlayer::Resume() { clock_.Resume(); }

void ReplayPlayer::Seek(double seconds) {
    double length = replies_.back().time;
    double t = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, length);
    // The time and the events owed from it move together.
    std::lock_guard<std::mutex> guard(mutex_);
    clock_.Set(t);
    nextEvent_ = IndexAt(t);
}

void ReplayPlayer::Step(double seconds) { clock_.Step(seconds); }

double ReplayPlayer::Period() const {
    // One pass lasts up to the last reply plus one average gap, so that
    // the last reply is served for about as long as the others.
    double first = replies_.front().time, last = replies_.back().time;
    double gap = replies_.size() > 1 ? (last - first) / static_cast<double>(replies_.size() - 1) : 0.006;
    return std::max(last + std::max(gap, 1e-3), 1e-3);
}

std::int64_t ReplayPlayer::IndexAt(double t) const {
    std::int64_t passes = 0;
    double local = t;
    if (options_.loop) {
        double period = Period();
        passes = static_cast<std::int64_t>(std::floor(t / period));
        local = t - static_cast<double>(passes) * period;
    }
    auto after = std::upper_bound(replies_.begin(), replies_.end(), local,
                                  [](double value, const Reply& r) { return value < r.time; });
    std::int64_t index = std::max<std::int64_t>(0, (after - replies_.begin()) - 1);
    return passes * static_cast<std::int64_t>(replies_.size()) + index;
}

SimulatorState ReplayPlayer::StateAt(double t, std::int32_t origin, std::vector<DueEvent>* events) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto n = static_cast<std::int64_t>(replies_.size());
    std::int64_t current = IndexAt(t);
    // Every event between the last reply served and this one is due, in
    // order, each once, however the host's pace differs from the
    // recording's; at the running time of its reply in its pass.
    for (std::int64_t k = nextEvent_; k <= current; ++k) {
        const Reply& r = replies_[static_cast<std::size_t>(k % n)];
        double pass = options_.loop ? static_cast<double>(k / n) * Period() : 0;
        if (r.hasEvent) events->push_back({pass + r.time, r.event});
    }
    nextEvent_ = std::max(nextEvent_, current + 1);
    const Reply& reply = replies_[static_cast<std::size_t>(current % n)];
    if (origin != reply.origin && !warned_) {
        warned_ = true;
        if (options_.warn) {
            options_.warn("a host asks for origin " + std::to_string(origin) + " but the recording holds origin " +
                          std::to_string(reply.origin) + ": it gets the recorded records unchanged");
        }
    }
    return reply.state;
}

ReplayPosition ReplayPlayer::Position() const {
    std::lock_guard<std::mutex> guard(mutex_);
    ReplayPosition p;
    LockedPlayClock::Reading clock = clock_.Read();
    double t = clock.now;
    std::int64_t absolute = IndexAt(t);
    const auto n = static_cast<std::int64_t>(replies_.size());
    p.exchanges = replies_.size();
    p.exchange = static_cast<std::size_t>(absolute % n) + 1;
    p.loops = static_cast<std::uint64_t>(absolute / n);
    p.length = replies_.back().time;
    p.time = options_.loop ? t - static_cast<double>(p.loops) * Period() : std::min(t, p.length);
    p.paused = clock.paused;
    p.ended = !options_.loop && t >= p.length;
    return p;
}

namespace {

// The samples to keep as keyframes so that interpolating linearly between
// kept neighbours gives every recorded sample back within the tolerance:
// fits(i, j, k) says whether sample k lies close enough to the interpolation
// between samples i and j. Each segment starts at the previous one's end and
// reaches as far as a galloping, then halving, search finds a segment whose
// every inner sample fits (each candidate is checked whole, so whatever is
// chosen fits), which takes time in proportion to n log n even for a long
// still stretch. A track whose values never change keeps its first sample
// only.
template <typename T, typename Same, typename Fits>
std::vector<std::size_t> KeptSamples(const std::vector<T>& values, Same same, Fits fits) {
    const std::size_t n = values.size();
    auto whole = [&](std::size_t i, std::size_t j) {
        // From the end backwards: where a segment stops fitting is usually
        // near its end.
        for (std::size_t k = j - 1; k > i; --k) {
            if (!fits(i, j, k)) return false;
        }
        return true;
    };
    std::vector<std::size_t> keep{0};
    std::size_t anchor = 0;
    while (anchor + 1 < n) {
        std::size_t good = anchor + 1;  // a segment of two samples always fits
        std::size_t bad = n;            // the first end known not to fit, or n
        for (std::size_t span = 2; anchor + span < n; span *= 2) {
            if (!whole(anchor, anchor + span)) {
                bad = anchor + span;
                break;
            }
            good = anchor + span;
        }
        if (bad == n && good < n - 1) {
            if (whole(anchor, n - 1))
                good = n - 1;
            else
                bad = n - 1;
        }
        while (bad - good > 1 && bad < n) {
            std::size_t middle = good + (bad - good) / 2;
            if (whole(anchor, middle))
                good = middle;
            else
                bad = middle;
        }
        keep.push_back(good);
        anchor = good;
    }
    bool constant = true;
    for (std::size_t k = 1; k < n && constant; ++k) constant = same(values[k], values[0]);
    if (constant) keep.resize(1);
    return keep;
}

double Fraction(const std::vector<double>& times, std::size_t i, std::size_t j, std::size_t k) {
    return (times[k] - times[i]) / (times[j] - times[i]);
}

// A pose as the loader reads it back from a keyframe: position, and the
// orientation that its Euler angles (floats in the file) give.
struct KeyPose {
    float values[6];  // x, y, z, yaw, pitch, roll
    krnpose::Vec3 position;
    krnpose::Quat orientation;
};

KeyPose KeyPoseOf(const float* m) {
    krnpose::Euler e = krnpose::MatrixEuler(m);
    KeyPose p{{m[3], m[7], m[11], static_cast<float>(e.yaw), static_cast<float>(e.pitch), static_cast<float>(e.roll)},
              {},
              {}};
    p.position = {p.values[0], p.values[1], p.values[2]};
    p.orientation = krnpose::QuatFromEuler({p.values[3], p.values[4], p.values[5]});
    return p;
}

double AngleDegrees(const krnpose::Quat& a, const krnpose::Quat& b) {
    double dot = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
    return 2 * std::acos(std::min(1.0, dot)) * 180 / 3.14159265358979323846;
}

// Intervals of the runs in which a value differs from `rest`.
template <typename T, typename Make>
void Runs(const std::vector<double>& times, const std::vector<T>& values, const T& rest, Make make) {
    std::size_t i = 0;
    while (i < values.size()) {
        if (values[i] == rest) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < values.size() && values[j + 1] == values[i]) ++j;
        Json interval = {{"from", times[i]}};
        if (j + 1 < values.size()) interval["to"] = times[j + 1];
        make(interval, values[i]);
        i = j + 1;
    }
}

Json StatusTrack(const std::vector<double>& times, const std::vector<std::int64_t>& values) {
    Json intervals = Json::array();
    Runs(times, values, values.front(), [&](Json interval, std::int64_t v) {
        interval["value"] = v;
        intervals.push_back(interval);
    });
    if (intervals.empty()) return values.front();
    return {{"value", values.front()}, {"intervals", intervals}};
}

// An axis as a chain of ramps between the kept samples (a constant where
// both ends are equal, nothing where both are at rest), and its last value
// from the last sample on.
void AxisIntervals(const std::vector<double>& times, const std::vector<std::pair<float, float>>& axis, int input,
                   Json* out) {
    using Value = std::pair<float, float>;
    std::vector<std::size_t> kept = KeptSamples(
        axis, [](const Value& a, const Value& b) { return a == b; },
        [&](std::size_t i, std::size_t j, std::size_t k) {
            // As the loader's ramp computes it: in floats, from the start.
            double u = Fraction(times, i, j, k);
            auto at = [&](float a, float b) { return static_cast<float>(a + (static_cast<double>(b) - a) * u); };
            return std::fabs(at(axis[i].first, axis[j].first) - axis[k].first) <=
                       kExportAxisTolerance * kExportMargin &&
                   std::fabs(at(axis[i].second, axis[j].second) - axis[k].second) <=
                       kExportAxisTolerance * kExportMargin;
        });
    const Value rest(0.0f, 0.0f);
    auto pair = [](const Value& v) { return Json{krnrec::FloatJson(v.first), krnrec::FloatJson(v.second)}; };
    for (std::size_t n = 0; n < kept.size(); ++n) {
        std::size_t i = kept[n];
        Json interval = {{"input", input}, {"from", times[i]}};
        if (n + 1 == kept.size()) {
            if (axis[i] == rest) break;
            interval["value"] = pair(axis[i]);
        } else {
            std::size_t j = kept[n + 1];
            if (axis[i] == rest && axis[j] == rest) continue;
            interval["to"] = times[j];
            if (axis[i] == axis[j]) {
                interval["value"] = pair(axis[i]);
            } else {
                interval["ramp"] = {{"start", pair(axis[i])}, {"end", pair(axis[j])}};
            }
        }
        out->push_back(interval);
    }
}

// JSON for reading and editing: what fits on a line of about 150
// characters (a keyframe, an interval) is written on one line, the rest one
// member or element a line.
void Readable(const Json& value, int indent, std::string* out) {
    std::string flat = value.dump();
    if (!value.is_structured() || value.empty() || flat.size() + static_cast<std::size_t>(indent) <= 150) {
        *out += flat;
        return;
    }
    const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
    bool object = value.is_object();
    *out += object ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) *out += ",\n";
        first = false;
        *out += inner;
        if (object) *out += Json(it.key()).dump() + ": ";
        Readable(it.value(), indent + 2, out);
    }
    *out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + (object ? "}" : "]");
}

// The whole replies of a recording, the times from the first of them.
struct ExportSamples {
    std::vector<double> times;
    std::vector<SimulatorState> states;
    std::int32_t origin = 0;  // of the first reply
};

ExportSamples WholeReplies(const krnrec::Recording& recording, const std::string& name) {
    std::vector<const krnrec::Exchange*> replies;
    for (const krnrec::Exchange& e : recording.exchanges) {
        // Keyframe times must increase strictly: of replies at the same
        // time (rounded to the microsecond in the file) the first counts.
        if (e.HasState() && (replies.empty() || e.time > replies.back()->time)) replies.push_back(&e);
    }
    if (replies.empty()) throw krnrec::RecordingError(name + ": holds no whole reply to export");
    ExportSamples samples;
    const double t0 = replies.front()->time;
    for (const krnrec::Exchange* e : replies) {
        // To the microsecond, as in the file: 10.3 - 10 is not quite 0.3.
        samples.times.push_back(std::round((e->time - t0) * 1e6) / 1e6);
        samples.states.push_back(e->State());
    }
    samples.origin = replies.front()->origin;
    return samples;
}

Json Number(double v) { return krnrec::FloatJson(static_cast<float>(v)); }

Json BatteryTrack(const std::vector<double>& times, const std::vector<float>& battery) {
    std::vector<std::size_t> kept = KeptSamples(
        battery, [](float a, float b) { return a == b; },
        [&](std::size_t i, std::size_t j, std::size_t k) {
            double u = Fraction(times, i, j, k);
            double v = battery[i] + (static_cast<double>(battery[j]) - battery[i]) * u;
            return std::fabs(v - battery[k]) <= kExportBatteryTolerance * kExportMargin;
        });
    if (kept.size() == 1) return Number(battery.front());
    Json keys = Json::array();
    for (std::size_t i : kept) keys.push_back({{"t", times[i]}, {"value", Number(battery[i])}});
    return {{"interpolation", "linear"}, {"keyframes", keys}};
}

Json PoseTrack(const std::vector<double>& times, const std::vector<KeyPose>& poses) {
    std::vector<std::size_t> kept = KeptSamples(
        poses, [](const KeyPose& a, const KeyPose& b) { return std::memcmp(a.values, b.values, sizeof a.values) == 0; },
        [&](std::size_t i, std::size_t j, std::size_t k) {
            double u = Fraction(times, i, j, k);
            krnpose::Vec3 p = krnpose::Lerp(poses[i].position, poses[j].position, u);
            const krnpose::Vec3& want = poses[k].position;
            double distance = std::sqrt((p.x - want.x) * (p.x - want.x) + (p.y - want.y) * (p.y - want.y) +
                                        (p.z - want.z) * (p.z - want.z));
            return distance <= kExportPositionTolerance * kExportMargin &&
                   AngleDegrees(krnpose::Slerp(poses[i].orientation, poses[j].orientation, u), poses[k].orientation) <=
                       kExportAngleTolerance * kExportMargin;
        });
    Json keys = Json::array();
    for (std::size_t i : kept) {
        const float* v = poses[i].values;
        keys.push_back({{"t", times[i]},
                        {"position", {Number(v[0]), Number(v[1]), Number(v[2])}},
                        {"euler", {Number(v[3]), Number(v[4]), Number(v[5])}}});
    }
    return {{"interpolation", "linear"}, {"keyframes", keys}};
}

// Device `index` (0 the headset, 1 and 2 the controllers): its status and
// its pose.
Json DeviceTracks(const ExportSamples& samples, int index) {
    std::vector<std::int64_t> connected, dof;
    std::vector<float> battery;
    std::vector<KeyPose> poses;
    for (const SimulatorState& s : samples.states) {
        const DeviceStatus& status = index == 0 ? s.headset : s.controllers[index - 1].status;
        connected.push_back(status.connected);
        dof.push_back(status.degreeOfFreedom);
        battery.push_back(status.batteryPercentage);
        poses.push_back(KeyPoseOf(s.poses[index].poseMatrix));
    }
    Json out;
    out["connected"] = StatusTrack(samples.times, connected);
    out["degreeOfFreedom"] = StatusTrack(samples.times, dof);
    out["battery"] = BatteryTrack(samples.times, battery);
    out["pose"] = PoseTrack(samples.times, poses);
    return out;
}

// Controller `c`'s render model name, buttons, touches and axes, into `out`.
void ControllerInputs(const ExportSamples& samples, int c, Json* out) {
    const std::vector<double>& times = samples.times;
    const SimulatorState& first = samples.states.front();
    const char* field = first.controllers[c].renderModelName;
    (*out)["renderModelName"] = std::string(field, strnlen(field, sizeof first.controllers[c].renderModelName));
    Json buttons = Json::array(), touches = Json::array(), axes = Json::array();
    // The reply's button slots hold the inputs in the order of the names
    // table: buttons 0-9, then 16 and 17.
    static_assert(sizeof kInputNames / sizeof kInputNames[0] == sizeof first.controllers[c].pressed,
                  "one input name per button slot");
    for (int slot = 0; slot < 12; ++slot) {
        std::vector<int> values;
        for (const SimulatorState& s : samples.states) values.push_back(s.controllers[c].pressed[slot]);
        Runs(times, values, 0, [&](Json interval, int v) {
            interval["input"] = kInputNames[slot].id;
            interval["value"] = v;
            buttons.push_back(interval);
        });
    }
    for (int slot = 0; slot < 2; ++slot) {
        std::vector<int> touched;
        std::vector<std::pair<float, float>> axis;
        for (const SimulatorState& s : samples.states) {
            touched.push_back(s.controllers[c].touched[slot]);
            axis.emplace_back(s.controllers[c].axes[slot].x, s.controllers[c].axes[slot].y);
        }
        Runs(times, touched, 0, [&](Json interval, int v) {
            interval["input"] = 16 + slot;
            interval["value"] = v;
            touches.push_back(interval);
        });
        AxisIntervals(times, axis, 16 + slot, &axes);
    }
    (*out)["buttons"] = buttons;
    (*out)["touches"] = touches;
    (*out)["axes"] = axes;
}

Json EventsOf(const ExportSamples& samples) {
    Json events = Json::array();
    for (std::size_t i = 0; i < samples.states.size(); ++i) {
        const SimulatorState& s = samples.states[i];
        if (!s.eventPending) continue;
        char hex[57];
        for (int b = 0; b < 28; ++b) std::snprintf(hex + 2 * b, 3, "%02x", s.event.payload[b]);
        events.push_back({{"at", samples.times[i]}, {"type", s.event.type}, {"payloadHex", std::string(hex, 56)}});
    }
    return events;
}

}  // namespace

std::string ExportScenario(const krnrec::Recording& recording, const std::string& name) {
    ExportSamples samples = WholeReplies(recording, name);
    const std::vector<double>& times = samples.times;
    Json root;
    root["name"] = "exported from " + name;
    root["comment"] = "Made by korrin-devicesim --export-scenario from a recording (" +
                      std::string(krnrec::SourceName(recording.header.source)) + " side, " + recording.header.created +
                      "); poses as recorded for origin " + std::to_string(samples.origin) + ".";
    double gap = times.size() > 1 ? times.back() / static_cast<double>(times.size() - 1) : 0.006;
    root["length"] = times.back() + std::max(gap, 1e-3);
    root["loop"] = false;
    // Poses recorded for the floor origin already hold the floor height.
    if (samples.origin == 1) root["floorHeight"] = 0;
    root["headset"] = DeviceTracks(samples, 0);
    root["controllers"] = Json::array();
    for (int c = 0; c < 2; ++c) {
        Json out = DeviceTracks(samples, 1 + c);
        ControllerInputs(samples, c, &out);
        root["controllers"].push_back(out);
    }
    root["events"] = EventsOf(samples);
    std::string text;
    Readable(root, 0, &text);
    return text + "\n";
}

}  // namespace devsim
