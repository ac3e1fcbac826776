#include "replay.h"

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

double ReplayPlayer::Now() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clock_.Now();
}

void ReplayPlayer::Pause() {
    std::lock_guard<std::mutex> guard(mutex_);
    clock_.Pause();
}

void ReplayPlayer::Resume() {
    std::lock_guard<std::mutex> guard(mutex_);
    clock_.Resume();
}

void ReplayPlayer::Seek(double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    double length = replies_.back().time;
    clock_.Set(std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, length));
    nextEvent_ = IndexAt(clock_.base);
}

void ReplayPlayer::Step(double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    clock_.Pause();
    clock_.Set(clock_.base + seconds);
}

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

SimulatorState ReplayPlayer::StateAt(double t, std::int32_t origin, std::vector<EventRecord>* events) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto n = static_cast<std::int64_t>(replies_.size());
    std::int64_t current = IndexAt(t);
    // Every event between the last reply served and this one goes out,
    // in order, each once, however the host's pace differs from the
    // recording's.
    for (std::int64_t k = nextEvent_; k <= current; ++k) {
        const Reply& r = replies_[static_cast<std::size_t>(k % n)];
        if (r.hasEvent) events->push_back(r.event);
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
    double t = clock_.Now();
    std::int64_t absolute = IndexAt(t);
    const auto n = static_cast<std::int64_t>(replies_.size());
    p.exchanges = replies_.size();
    p.exchange = static_cast<std::size_t>(absolute % n) + 1;
    p.loops = static_cast<std::uint64_t>(absolute / n);
    p.length = replies_.back().time;
    p.time = options_.loop ? t - static_cast<double>(p.loops) * Period() : std::min(t, p.length);
    p.paused = clock_.paused;
    p.ended = !options_.loop && t >= p.length;
    return p;
}

namespace {

// A keyframe list that keeps the ends of every run of equal values, so that
// linear interpolation between them gives each recorded value at its time.
template <typename T, typename Same, typename Key>
Json Keyframes(const std::vector<double>& times, const std::vector<T>& values, Same same, Key key) {
    Json keys = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
        bool keep = i == 0 || i + 1 == values.size() || !same(values[i], values[i - 1]) || !same(values[i], values[i + 1]);
        if (keep) keys.push_back(key(times[i], values[i]));
    }
    return keys;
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

}  // namespace

std::string ExportScenario(const krnrec::Recording& recording, const std::string& name) {
    std::vector<const krnrec::Exchange*> replies;
    for (const krnrec::Exchange& e : recording.exchanges) {
        // Keyframe times must increase strictly: of replies at the same
        // time (rounded to the microsecond in the file) the first counts.
        if (e.HasState() && (replies.empty() || e.time > replies.back()->time)) replies.push_back(&e);
    }
    if (replies.empty()) throw krnrec::RecordingError(name + ": holds no whole reply to export");
    const double t0 = replies.front()->time;
    std::vector<double> times;
    std::vector<SimulatorState> states;
    for (const krnrec::Exchange* e : replies) {
        // To the microsecond, as in the file: 10.3 - 10 is not quite 0.3.
        times.push_back(std::round((e->time - t0) * 1e6) / 1e6);
        states.push_back(e->State());
    }
    auto number = [](double v) { return krnrec::FloatJson(static_cast<float>(v)); };

    auto device = [&](auto statusOf, int poseIndex) {
        std::vector<std::int64_t> connected, dof;
        std::vector<float> battery;
        std::vector<std::array<float, 6>> poses;
        for (const SimulatorState& s : states) {
            const DeviceStatus& status = statusOf(s);
            connected.push_back(status.connected);
            dof.push_back(status.degreeOfFreedom);
            battery.push_back(status.batteryPercentage);
            const float* m = s.poses[poseIndex].poseMatrix;
            Euler e = MatrixEuler(m);
            poses.push_back({m[3], m[7], m[11], static_cast<float>(e.yaw), static_cast<float>(e.pitch),
                             static_cast<float>(e.roll)});
        }
        Json out;
        out["connected"] = StatusTrack(times, connected);
        out["degreeOfFreedom"] = StatusTrack(times, dof);
        out["battery"] = {{"interpolation", "linear"},
                          {"keyframes", Keyframes(times, battery, [](float a, float b) { return a == b; },
                                                  [&](double t, float v) { return Json{{"t", t}, {"value", number(v)}}; })}};
        out["pose"] = {{"interpolation", "linear"},
                       {"keyframes", Keyframes(times, poses, [](const auto& a, const auto& b) { return a == b; },
                                               [&](double t, const std::array<float, 6>& p) {
                                                   return Json{{"t", t},
                                                               {"position", {number(p[0]), number(p[1]), number(p[2])}},
                                                               {"euler", {number(p[3]), number(p[4]), number(p[5])}}};
                                               })}};
        return out;
    };

    Json root;
    root["name"] = "exported from " + name;
    root["comment"] = "Made by korrin-devicesim --export-scenario from a recording (" +
                      std::string(krnrec::SourceName(recording.header.source)) + " side, " +
                      recording.header.created + "); poses as recorded for origin " +
                      std::to_string(replies.front()->origin) + ".";
    double gap = times.size() > 1 ? times.back() / static_cast<double>(times.size() - 1) : 0.006;
    root["length"] = times.back() + std::max(gap, 1e-3);
    root["loop"] = false;
    // Poses recorded for the floor origin already hold the floor height.
    if (replies.front()->origin == 1) root["floorHeight"] = 0;
    root["headset"] = device([](const SimulatorState& s) -> const DeviceStatus& { return s.headset; }, 0);
    root["controllers"] = Json::array();
    static const int kButtonIds[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17};
    for (int c = 0; c < 2; ++c) {
        Json out = device([c](const SimulatorState& s) -> const DeviceStatus& { return s.controllers[c].status; }, 1 + c);
        const char* field = states.front().controllers[c].renderModelName;
        out["renderModelName"] = std::string(field, strnlen(field, sizeof states.front().controllers[c].renderModelName));
        Json buttons = Json::array(), touches = Json::array(), axes = Json::array();
        for (int slot = 0; slot < 12; ++slot) {
            std::vector<int> values;
            for (const SimulatorState& s : states) values.push_back(s.controllers[c].pressed[slot]);
            Runs(times, values, 0, [&](Json interval, int v) {
                interval["input"] = kButtonIds[slot];
                interval["value"] = v;
                buttons.push_back(interval);
            });
        }
        for (int slot = 0; slot < 2; ++slot) {
            std::vector<int> touched;
            std::vector<std::pair<float, float>> axis;
            for (const SimulatorState& s : states) {
                touched.push_back(s.controllers[c].touched[slot]);
                axis.emplace_back(s.controllers[c].axes[slot].x, s.controllers[c].axes[slot].y);
            }
            Runs(times, touched, 0, [&](Json interval, int v) {
                interval["input"] = 16 + slot;
                interval["value"] = v;
                touches.push_back(interval);
            });
            Runs(times, axis, std::pair<float, float>(0.0f, 0.0f), [&](Json interval, const std::pair<float, float>& v) {
                interval["input"] = 16 + slot;
                interval["value"] = {number(v.first), number(v.second)};
                axes.push_back(interval);
            });
        }
        out["buttons"] = buttons;
        out["touches"] = touches;
        out["axes"] = axes;
        root["controllers"].push_back(out);
    }
    Json events = Json::array();
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (!states[i].eventPending) continue;
        char hex[57];
        for (int b = 0; b < 28; ++b) std::snprintf(hex + 2 * b, 3, "%02x", states[i].event.payload[b]);
        events.push_back({{"at", times[i]}, {"type", states[i].event.type}, {"payloadHex", std::string(hex, 56)}});
    }
    root["events"] = events;
    return root.dump(2) + "\n";
}

}  // namespace devsim
