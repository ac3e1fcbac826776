// How close the OpenXR runtime's poses at predictedDisplayTime come to where
// the devices are at that time (figure 9), against holding the latest pose
// the library gives, in the same frames.
//
// korrin-devicesim plays bench/prediction_scenario.json (started by
// scripts/bench.sh, natively for both builds); its control API's
// GET /api/state gives the scenario's running time at the moment it answers.
// Each such read is bracketed with the clock XrTime follows (read raw and
// turned into XrTime by the runtime's own conversion extension); the
// intersection of the brackets of many reads before the frames, and again
// after them, bounds the offset between the two clocks, and the two offsets
// give the rate. The truth at any XrTime is then the scenario evaluated at
// the mapped time, by the simulator's own scenario code.
//
// The runtime is loaded and negotiated with as the loader does, in a
// headless session that runs frames as an application does: xrWaitFrame,
// xrBeginFrame, xrSyncActions, the controller's grip space and VIEW located
// in LOCAL at predictedDisplayTime with their velocities, xrEndFrame.
// "Holding the latest" is what the runtime gave before it predicted: the
// library's latest pose whatever time was asked, read in the same frame
// right after the runtime's; its velocity is what an application would
// difference from it frame to frame (the runtime gave none).
//   krn_prediction_bench --device IP --control PORT --scenario FILE [--quick | --smoke]
#include "Korrin_Simulator.h"
#include "harness.h"
#include "netio.h"
#include "option_names.h"
#include "pose_math.h"
#include "runtime_module.h"
#include "scenario.h"
#include "xr_clock.h"
#include "xr_driver.h"
#include "xr_runtime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

const char kUsage[] =
    "usage: krn_prediction_bench --device IP --control PORT --scenario FILE [--quick | --smoke]\n"
    "  the OpenXR runtime's poses at predictedDisplayTime against the simulator's truth (bench/RESULTS.md);\n"
    "  scripts/bench.sh starts korrin-devicesim with bench/prediction_scenario.json for it\n"
    "  --device IP       where the simulator serves the device (port 8000)\n"
    "  --control PORT    its control API, on the same address (--control IP:PORT)\n"
    "  --scenario FILE   the scenario it plays, for the truth\n"
    "  --quick           fewer frames\n"
    "  --smoke           a few frames, to see that it runs\n";

namespace {

using bench::Row;
using bench::Samples;
using krnpose::Quat;
using krnpose::Vec3;

constexpr double kPi = 3.14159265358979323846;

// One GET /api/state: the scenario's running time, and the XrTimes (in
// seconds) just before the request went and just after the answer's first
// bytes came. The simulator reads its clock in between.
struct StateRead {
    double before = 0, after = 0;
    double running = 0;
    Vec3 served[2];  // the headset's and controller 0's positions as served then
};

// The offset (running time - XrTime, seconds) that every read of a batch
// allows, and when the batch was taken.
struct OffsetBound {
    double low = 0, high = 0;
    double at = 0;  // XrTime, seconds: the middle of the batch
    double bestRoundTrip = 0;
    int reads = 0;
    bool disjoint = false;  // no offset fitted every read: the best read's bounds instead

    double Middle() const { return (low + high) / 2; }
    double Half() const { return (high - low) / 2; }
};

// Each read's running time lies between its bracket's ends plus the offset:
// the offset lies in [running - after, running - before], and in the
// intersection over the batch. An empty intersection (the clocks stepped, or
// ran at rates apart by more than the batch can hide) leaves the read with
// the shortest round trip and its half-width.
OffsetBound BoundOffset(const std::vector<StateRead>& reads) {
    OffsetBound b;
    if (reads.empty()) return b;
    b.low = -1e300;
    b.high = 1e300;
    b.bestRoundTrip = 1e300;
    const StateRead* best = &reads[0];
    for (const StateRead& r : reads) {
        b.low = std::max(b.low, r.running - r.after);
        b.high = std::min(b.high, r.running - r.before);
        b.at += (r.before + r.after) / 2 / static_cast<double>(reads.size());
        if (r.after - r.before < b.bestRoundTrip) {
            b.bestRoundTrip = r.after - r.before;
            best = &r;
        }
    }
    if (b.low > b.high) {
        b.disjoint = true;
        b.low = best->running - best->after;
        b.high = best->running - best->before;
    }
    b.reads = static_cast<int>(reads.size());
    return b;
}

// XrTime (seconds) to the scenario's running time: the offsets before and
// after the frames, a straight line between them.
struct ClockMap {
    OffsetBound first, last;
    double Rate() const { return (last.Middle() - first.Middle()) / (last.at - first.at); }
    double Running(double xrSeconds) const { return xrSeconds + first.Middle() + (xrSeconds - first.at) * Rate(); }
    // Between the two batches the line's error is at most the larger of
    // their bounds.
    double Bound() const { return std::max(first.Half(), last.Half()); }
};

struct Options {
    std::string device, control, scenario;
    std::uint16_t controlPort = 0;
    double seconds = 10;  // of frames
    int reads = 200;      // per batch of state reads
};

// The pieces of one located space in one frame.
struct Located {
    bool valid = false;
    Vec3 position, linear, angular;
    Quat orientation;
    bool linearValid = false, angularValid = false;
};

struct Frame {
    double display = 0;  // predictedDisplayTime, seconds
    double woke = 0;     // when xrWaitFrame returned, seconds
    Located predicted[2];
    Located held[2];  // the library's pose at that moment, as LOCAL has it
};

krntest::XrApp* g_app = nullptr;
XrSpace g_view = XR_NULL_HANDLE, g_local = XR_NULL_HANDLE, g_grip = XR_NULL_HANDLE;
XrActionSet g_set = XR_NULL_HANDLE;

double Seconds(XrTime t) { return static_cast<double>(t) * 1e-9; }
double NowSeconds() { return Seconds(bench::XrClockToTime(bench::XrClockRead())); }

Vec3 Vec(const XrVector3f& v) { return {v.x, v.y, v.z}; }
Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Scale(const Vec3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(const Vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// The rotation vector (axis times angle) taking a to b, in the world frame.
Vec3 Turn(const Quat& a, const Quat& b) { return krnpose::RotationVector(krnpose::Multiply(b, krnpose::Conjugate(a))); }

double Degrees(double radians) { return radians * 180 / kPi; }

// ---- the simulator's control API ----

bool ParseAnswer(const std::string& text, StateRead& read) {
    std::size_t body = text.find("\r\n\r\n");
    if (text.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos) return false;
    nlohmann::json state = nlohmann::json::parse(text.substr(body + 4), nullptr, false);
    if (state.is_discarded() || !state.contains("runningTime")) return false;
    read.running = state["runningTime"].get<double>();
    const nlohmann::json* poses[2] = {&state["headset"]["pose"]["position"],
                                      &state["controllers"][0]["pose"]["position"]};
    for (int i = 0; i < 2; ++i) {
        const nlohmann::json& p = *poses[i];
        if (!p.is_array() || p.size() != 3) return false;
        read.served[i] = {p[0].get<double>(), p[1].get<double>(), p[2].get<double>()};
    }
    return true;
}

// Reads the state once; false when the simulator did not answer.
bool ReadState(const Options& o, StateRead& read) {
    netio::Socket s = netio::Connect(o.control, o.controlPort);
    if (s == netio::kInvalid) return false;
    netio::SetNoDelay(s);
    std::string request = "GET /api/state HTTP/1.1\r\nHost: " + o.control + ":" + std::to_string(o.controlPort) +
                          "\r\nConnection: close\r\n\r\n";
    char buffer[16384];
    std::int64_t before = bench::XrClockRead();
    long n = netio::SendAll(s, request.data(), request.size()) ? netio::Receive(s, buffer, sizeof buffer) : -1;
    std::int64_t after = bench::XrClockRead();
    std::string text;
    // The whole answer: its length says where it ends.
    std::size_t wanted = std::string::npos;
    while (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        std::size_t head = text.find("\r\n\r\n");
        if (wanted == std::string::npos && head != std::string::npos) {
            std::size_t length = text.find("Content-Length: ");
            if (length == std::string::npos || length > head) length = text.find("content-length: ");
            if (length != std::string::npos && length < head)
                wanted = head + 4 + std::strtoul(text.c_str() + length + 16, nullptr, 10);
        }
        if (wanted != std::string::npos && text.size() >= wanted) break;
        n = netio::Receive(s, buffer, sizeof buffer);
    }
    netio::Close(s);
    read.before = Seconds(bench::XrClockToTime(before));
    read.after = Seconds(bench::XrClockToTime(after));
    return read.before > 0 && read.after > 0 && ParseAnswer(text, read);
}

// `count` reads, a millisecond or two apart so that each meets the
// simulator's threads at a different moment.
std::vector<StateRead> ReadBatch(const Options& o, int count) {
    std::vector<StateRead> reads;
    for (int i = 0; i < count; ++i) {
        StateRead r;
        if (ReadState(o, r)) reads.push_back(r);
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + 37 * (i % 29)));
    }
    return reads;
}

// ---- the runtime ----

bool Setup(const Options& o) {
    std::string error;
    PFN_xrGetInstanceProcAddr getInstanceProcAddr = bench::NegotiateRuntime(KRNXR_RUNTIME_PATH, error);
    if (getInstanceProcAddr == nullptr) {
        std::fprintf(stderr, "krn_prediction_bench: %s\n", error.c_str());
        return false;
    }
    static krntest::XrApp app(getInstanceProcAddr);
    g_app = &app;
    krntest::SetEnvironmentValue("KORRIN_ADDRESS", o.device);
    if (app.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME, bench::XrClockExtension()}) != XR_SUCCESS) return false;
    if (!bench::XrClockOpen(getInstanceProcAddr, app.instance)) return false;
    if (app.WaitForSystem(5000) != XR_SUCCESS) return false;
    g_set = app.CreateActionSet("bench");
    XrAction grip = app.CreateAction(g_set, "grip", XR_ACTION_TYPE_POSE_INPUT);
    if (app.Suggest("/interaction_profiles/khr/simple_controller",
                    {{grip, app.Path("/user/hand/left/input/grip/pose")}}) != XR_SUCCESS)
        return false;
    if (app.CreateHeadlessSession() != XR_SUCCESS || app.Attach({g_set}) != XR_SUCCESS) return false;
    if (!app.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) return false;
    g_view = app.ReferenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    g_local = app.ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    XrActionSpaceCreateInfo gripInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    gripInfo.action = grip;
    gripInfo.poseInActionSpace.orientation.w = 1;
    return app.xrCreateActionSpace(app.session, &gripInfo, &g_grip) == XR_SUCCESS;
}

Located Locate(XrSpace space, XrTime time) {
    XrSpaceVelocity velocity{XR_TYPE_SPACE_VELOCITY};
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION, &velocity};
    Located out;
    if (g_app->xrLocateSpace(space, g_local, time, &location) != XR_SUCCESS) return out;
    const XrSpaceLocationFlags tracked = XR_SPACE_LOCATION_POSITION_VALID_BIT | XR_SPACE_LOCATION_ORIENTATION_VALID_BIT;
    out.valid = (location.locationFlags & tracked) == tracked;
    const XrPosef& p = location.pose;
    out.position = Vec(p.position);
    out.orientation = {p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z};
    out.linear = Vec(velocity.linearVelocity);
    out.angular = Vec(velocity.angularVelocity);
    out.linearValid = (velocity.velocityFlags & XR_SPACE_VELOCITY_LINEAR_VALID_BIT) != 0;
    out.angularValid = (velocity.velocityFlags & XR_SPACE_VELOCITY_ANGULAR_VALID_BIT) != 0;
    return out;
}

// Frames for `seconds`, as an application runs them.
bool RunFrames(double seconds, std::vector<Frame>& frames) {
    XrActiveActionSet active{g_set, XR_NULL_PATH};
    double end = NowSeconds() + seconds;
    while (NowSeconds() < end) {
        XrFrameWaitInfo wait{XR_TYPE_FRAME_WAIT_INFO};
        XrFrameState state{XR_TYPE_FRAME_STATE};
        if (g_app->xrWaitFrame(g_app->session, &wait, &state) != XR_SUCCESS) return false;
        Frame f;
        f.woke = NowSeconds();
        f.display = Seconds(state.predictedDisplayTime);
        XrFrameBeginInfo begin{XR_TYPE_FRAME_BEGIN_INFO};
        if (g_app->xrBeginFrame(g_app->session, &begin) != XR_SUCCESS) return false;
        g_app->Sync({active});
        f.predicted[0] = Locate(g_view, state.predictedDisplayTime);
        f.predicted[1] = Locate(g_grip, state.predictedDisplayTime);
        PoseRecord poses[3];
        KRN_GetSyncPose_S(0, poses, 3);  // LOCAL is origin 0, the poses as served
        for (int d = 0; d < 2; ++d) {
            f.held[d].valid = poses[d].originModel == 0;
            f.held[d].position = krnpose::MatrixPosition(poses[d].poseMatrix);
            f.held[d].orientation = krnpose::MatrixQuat(poses[d].poseMatrix);
        }
        XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
        endInfo.displayTime = state.predictedDisplayTime;
        endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        if (g_app->xrEndFrame(g_app->session, &endInfo) != XR_SUCCESS) return false;
        frames.push_back(f);
    }
    return true;
}

// ---- the figures ----

struct Truth {
    Vec3 position, linear, angular;
    Quat orientation;
};

// The scenario's pose at running time t, and its velocities by a central
// difference over 0.2 ms.
Truth TruthAt(const devsim::Scenario& scenario, const devsim::PoseTrack& track, double t) {
    constexpr double h = 1e-4;
    devsim::Pose now = track.At(scenario.LocalTime(t));
    devsim::Pose before = track.At(scenario.LocalTime(t - h));
    devsim::Pose after = track.At(scenario.LocalTime(t + h));
    return {now.position, Scale(Sub(after.position, before.position), 1 / (2 * h)),
            Scale(Turn(before.orientation, after.orientation), 1 / (2 * h)), now.orientation};
}

std::string Mm(double metres) { return bench::Fixed(metres * 1000, 2) + " mm"; }
std::string Deg(double radians) { return bench::Fixed(Degrees(radians), 3) + " deg"; }
std::string Percent(double fraction) { return bench::Fixed(fraction * 100, 1) + " %"; }

void Emit(const std::string& name, const std::string& value, const std::string& reference, double ratio,
          const std::string& goal, const std::string& met, const std::string& note) {
    Row row;
    row.figure = 9;
    row.name = name;
    row.value = value;
    row.reference = reference;
    row.ratio = ratio;
    row.goal = goal;
    row.met = met;
    row.note = note;
    bench::Emit(row);
}

// The errors of one device in one way of locating it, frame by frame.
struct Errors {
    Samples position, orientation, speed, angularSpeed;
    // How far behind the truth along its motion, in seconds of that motion:
    // a constant lag (of the stamps, or of the pose held) shows here.
    Samples lag;
};

// The speed's error as a share of the truth's.
double SpeedError(const Vec3& estimate, const Vec3& truth) {
    double t = Length(truth);
    return t > 0 ? std::fabs(Length(estimate) - t) / t : 0;
}

struct Figures {
    Errors predicted[2], held[2];
    Samples truthSpeed[2], truthAngularSpeed[2], horizon;
    int frames = 0, located = 0, withVelocity = 0;
};

Figures Measure(const std::vector<Frame>& frames, const ClockMap& map, const devsim::Scenario& scenario) {
    const devsim::PoseTrack* tracks[2] = {&scenario.headset.pose, &scenario.controllers[0].pose};
    Figures out;
    out.frames = static_cast<int>(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        out.horizon.Add(f.display - f.woke);
        bool all = true;
        for (int d = 0; d < 2; ++d) all = all && f.predicted[d].valid && f.held[d].valid;
        if (!all) continue;
        ++out.located;
        bool velocities = true;
        for (int d = 0; d < 2; ++d) {
            Truth truth = TruthAt(scenario, *tracks[d], map.Running(f.display));
            out.truthSpeed[d].Add(Length(truth.linear));
            out.truthAngularSpeed[d].Add(Length(truth.angular));
            const Located& p = f.predicted[d];
            const Located& h = f.held[d];
            out.predicted[d].position.Add(Length(Sub(p.position, truth.position)));
            out.predicted[d].orientation.Add(Length(Turn(p.orientation, truth.orientation)));
            out.held[d].position.Add(Length(Sub(h.position, truth.position)));
            out.held[d].orientation.Add(Length(Turn(h.orientation, truth.orientation)));
            double speed = Length(truth.linear);
            if (speed > 0) {
                Vec3 along = Scale(truth.linear, 1 / speed);
                auto behind = [&](const Vec3& at) { return -Dot(Sub(at, truth.position), along) / speed; };
                out.predicted[d].lag.Add(behind(p.position));
                out.held[d].lag.Add(behind(h.position));
            }
            velocities = velocities && p.linearValid && p.angularValid;
            if (p.linearValid) out.predicted[d].speed.Add(SpeedError(p.linear, truth.linear));
            if (p.angularValid) out.predicted[d].angularSpeed.Add(SpeedError(p.angular, truth.angular));
            // An application with no velocity from the runtime differences
            // the poses it was given, frame to frame.
            if (i > 0 && frames[i - 1].held[d].valid) {
                const Located& before = frames[i - 1].held[d];
                double dt = f.display - frames[i - 1].display;
                out.held[d].speed.Add(SpeedError(Scale(Sub(h.position, before.position), 1 / dt), truth.linear));
                out.held[d].angularSpeed.Add(
                    SpeedError(Scale(Turn(before.orientation, h.orientation), 1 / dt), truth.angular));
            }
        }
        if (velocities) ++out.withVelocity;
    }
    return out;
}

double Ratio(double value, double baseline) { return baseline > 0 ? value / baseline : -1; }

// A row of prediction against holding the latest, met when the ratio is at
// most 0.3 and the value within `bound` (none when bound < 0).
void EmitAgainstHeld(const std::string& name, double predicted, double held, std::string (*format)(double),
                     double bound, const std::string& boundText, const std::string& baselineName,
                     const std::string& note) {
    double ratio = Ratio(predicted, held);
    bool met = ratio >= 0 && ratio <= 0.3 && (bound < 0 || predicted <= bound);
    std::string goal = bound < 0 ? "<= 0.3x baseline" : boundText + " and <= 0.3x baseline";
    Emit(name, format(predicted), baselineName + " " + format(held), ratio, goal, bench::YesNo(met), note);
}

void Report(const Figures& f, const ClockMap& map, double seconds) {
    const char* names[2] = {"headset (VIEW in LOCAL)", "controller 0 (grip in LOCAL)"};
    char text[256];
    std::snprintf(text, sizeof text,
                  "%d frames in %.1f s, %d located (both devices), %d with both velocities valid; "
                  "predictedDisplayTime is %.2f ms (mean) after xrWaitFrame returns",
                  f.frames, seconds, f.located, f.withVelocity, f.horizon.Mean() * 1e3);
    std::string frames = text;
    const std::string held = "holding the latest";
    for (int d : {1, 0}) {
        std::string name = names[d];
        const Errors& p = f.predicted[d];
        const Errors& h = f.held[d];
        std::snprintf(text, sizeof text, "; truth %.3f m/s and %.1f deg/s (mean)", f.truthSpeed[d].Mean(),
                      Degrees(f.truthAngularSpeed[d].Mean()));
        std::string truth = text;
        bool controller = d == 1;
        EmitAgainstHeld(name + ", position error at predictedDisplayTime, mean", p.position.Mean(), h.position.Mean(),
                        &Mm, controller ? 0.002 : -1, "<= 2 mm", held, frames + truth);
        std::snprintf(text, sizeof text,
                      "; along the motion the pose trails the truth by %.2f ms of it on average (holding the "
                      "latest %.2f ms)",
                      p.lag.Mean() * 1e3, h.lag.Mean() * 1e3);
        EmitAgainstHeld(name + ", position error at predictedDisplayTime, p95", p.position.Percentile(95),
                        h.position.Percentile(95), &Mm, controller ? 0.004 : -1, "<= 4 mm", held,
                        "max " + Mm(p.position.Max()) + " (holding the latest " + Mm(h.position.Max()) + ")" + text);
        EmitAgainstHeld(name + ", orientation error at predictedDisplayTime, mean", p.orientation.Mean(),
                        h.orientation.Mean(), &Deg, controller ? -1 : kPi / 180, "<= 1 deg", held,
                        "p95 " + Deg(p.orientation.Percentile(95)) + " (holding the latest " +
                            Deg(h.orientation.Percentile(95)) + ")");
        const std::string differenced = "held poses differenced frame to frame";
        double speed = p.speed.Mean(), heldSpeed = h.speed.Mean();
        Emit(name + ", speed error (the linear velocity's magnitude against the truth's), mean", Percent(speed),
             differenced + " " + Percent(heldSpeed), Ratio(speed, heldSpeed), controller ? "<= 10 %" : "-",
             controller ? bench::YesNo(speed <= 0.10) : "-",
             "p95 " + Percent(p.speed.Percentile(95)) + " (differenced " + Percent(h.speed.Percentile(95)) + ")" +
                 truth);
        double angular = p.angularSpeed.Mean(), heldAngular = h.angularSpeed.Mean();
        Emit(name + ", angular speed error (the angular velocity's magnitude against the truth's), mean",
             Percent(angular), differenced + " " + Percent(heldAngular), Ratio(angular, heldAngular), "-", "-",
             "p95 " + Percent(p.angularSpeed.Percentile(95)) + " (differenced " +
                 Percent(h.angularSpeed.Percentile(95)) + ")");
    }
    std::snprintf(text, sizeof text,
                  "%d and %d reads before the frames and after them bound the offset to +-%.4f and +-%.4f ms; "
                  "the rates differ by %.2f ppm; the best round trips %.3f and %.3f ms",
                  map.first.reads, map.last.reads, map.first.Half() * 1e3, map.last.Half() * 1e3, map.Rate() * 1e6,
                  map.first.bestRoundTrip * 1e3, map.last.bestRoundTrip * 1e3);
    std::string note = text;
    if (map.first.disjoint || map.last.disjoint)
        note += "; no single offset fitted every read of a batch (the clocks stepped?): its best read's bounds instead";
    Emit("XrTime to the scenario's time: bound of the mapping", "+-" + bench::Fixed(map.Bound() * 1e3, 4) + " ms",
         "best round trip of a state read " +
             bench::Ms(std::min(map.first.bestRoundTrip, map.last.bestRoundTrip) * 1e9, 3),
         -1, "<= 0.05 ms", bench::YesNo(map.Bound() <= 0.05e-3), note);
}

// Does the simulator serve what its scenario says at the time it gives?
// The largest distance between a served position and the scenario's at the
// read's running time (floats as served: a few micrometres at most).
double ServedAgainstScenario(const std::vector<StateRead>& reads, const devsim::Scenario& scenario) {
    const devsim::PoseTrack* tracks[2] = {&scenario.headset.pose, &scenario.controllers[0].pose};
    double worst = 0;
    for (const StateRead& r : reads) {
        for (int d = 0; d < 2; ++d) {
            Vec3 truth = tracks[d]->At(scenario.LocalTime(r.running)).position;
            worst = std::max(worst, Length(Sub(r.served[d], truth)));
        }
    }
    return worst;
}

bool ParseArguments(int argc, char** argv, Options& o, int& status) {
    std::vector<std::string> unknown;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--quick") {
            o.seconds = 4;
            o.reads = 100;
        } else if (arg == "--smoke") {
            o.seconds = 0.5;
            o.reads = 10;
        } else if (arg == "-h" || arg == "--help") {
            std::printf("%s", kUsage);
            status = 0;
            return false;
        } else if (arg == "--device" || arg == "--control" || arg == "--scenario") {
            std::string* into = arg == "--device" ? &o.device : arg == "--control" ? &o.control : &o.scenario;
            if (!value(*into)) {
                std::fprintf(stderr, "krn_prediction_bench: %s needs a value\n%s", arg.c_str(), kUsage);
                status = 2;
                return false;
            }
        } else {
            std::fprintf(
                stderr, "krn_prediction_bench: %s\n%s",
                krncli::UnknownArguments({arg}, {"--device", "--control", "--scenario", "--quick", "--smoke", "--help"})
                    .c_str(),
                kUsage);
            status = 2;
            return false;
        }
    }
    // --control PORT or IP:PORT; the device's address unless given.
    std::size_t colon = o.control.rfind(':');
    std::string port = colon == std::string::npos ? o.control : o.control.substr(colon + 1);
    o.control = colon == std::string::npos ? o.device : o.control.substr(0, colon);
    char* end = nullptr;
    unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (o.device.empty() || o.scenario.empty() || port.empty() || *end != '\0' || number == 0 || number > 65535) {
        std::fprintf(stderr, "krn_prediction_bench: --device, --control and --scenario are needed\n%s", kUsage);
        status = 2;
        return false;
    }
    o.controlPort = static_cast<std::uint16_t>(number);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int status = 0;
    if (!ParseArguments(argc, argv, o, status)) return status;
    devsim::Scenario scenario;
    try {
        scenario = devsim::LoadScenarioFile(o.scenario);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krn_prediction_bench: %s\n", e.what());
        return 2;
    }
    std::printf("INFO\tprediction\tthe runtime loaded from %s; korrin-devicesim at %s playing %s\n", KRNXR_RUNTIME_PATH,
                o.device.c_str(), scenario.name.c_str());
    std::fflush(stdout);
    if (!Setup(o)) {
        std::fprintf(stderr, "krn_prediction_bench: the runtime's headless session did not come up against %s\n",
                     o.device.c_str());
        return 1;
    }
    std::vector<StateRead> first = ReadBatch(o, o.reads);
    std::vector<Frame> frames;
    frames.reserve(static_cast<std::size_t>(o.seconds * 130));
    bool ran = RunFrames(o.seconds, frames);
    std::vector<StateRead> last = ReadBatch(o, o.reads);
    g_app->Destroy();
    KRN_Quit_S();
    if (!ran || first.empty() || last.empty()) {
        std::fprintf(stderr, "krn_prediction_bench: %s\n",
                     ran ? "the simulator's control API did not answer" : "a frame failed");
        return 1;
    }
    ClockMap map{BoundOffset(first), BoundOffset(last)};
    first.insert(first.end(), last.begin(), last.end());
    std::printf(
        "INFO\tprediction truth\tthe served positions lie within %.1f um of the scenario's at the "
        "running time each state read gave\n",
        ServedAgainstScenario(first, scenario) * 1e6);
    Report(Measure(frames, map, scenario), map, o.seconds);
    return 0;
}
