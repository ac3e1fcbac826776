// A device's recent poses, each with the time the runtime first saw it, and
// the pose and velocity at any time asked for: interpolated within the
// history, extrapolated ahead of it (up to a bound), the oldest behind it.
// Pure: the caller stamps the samples and says what time it is.
#pragma once

#include <openxr/openxr.h>

namespace krnxr {

// How far ahead of the newest sample a pose is extrapolated; past it, the
// pose at the bound.
constexpr XrDuration kMaxPrediction = 50'000'000;
// A device whose pose has not changed for this long holds still: its
// velocity is zero and nothing is extrapolated. (It changes every cycle,
// 6 ms, while it moves; a reply or two may go missing.)
constexpr XrDuration kStillAfter = 25'000'000;
// The samples the velocity is fitted over, back from the newest.
constexpr XrDuration kVelocityWindow = 40'000'000;
// Motion between two samples faster than a hand or head can move: a jump
// (the scenario teleported, a reconnect) that starts the history anew.
constexpr double kJumpSpeed = 20.0;         // m/s
constexpr double kJumpAngularSpeed = 60.0;  // rad/s

struct PoseHistory {
    static constexpr int kCapacity = 32;
    struct Sample {
        XrTime time;
        XrPosef pose;
    };
    Sample samples[kCapacity];
    int count = 0;  // samples kept, the newest at index (next - 1)
    int next = 0;   // where the next sample goes
    // The velocities fitted when the newest sample came (a locate only
    // reads them: it runs far more often than a pose changes).
    XrVector3f linear{0, 0, 0}, angular{0, 0, 0};
};

struct Motion {
    XrPosef pose;
    XrVector3f linear;   // m/s, in the history's frame
    XrVector3f angular;  // rad/s, in the history's frame
};

void ClearHistory(PoseHistory& history);
// Adds a pose first seen at `time` (later than the newest). A jump starts the
// history anew with it.
void AddSample(PoseHistory& history, XrTime time, const XrPosef& pose);
// The motion at `time`, `now` being the present; false with no sample.
bool MotionAt(const PoseHistory& history, XrTime time, XrTime now, Motion& out);

}  // namespace krnxr
