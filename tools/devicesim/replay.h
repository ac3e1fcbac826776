// Replay of a recording: the replies in their order at their recorded pace
// (scaled by a speed), each recorded event handed to exactly one reply.
// Another front end (a status line, a web page) may pause, resume and seek
// from any thread while the server serves from its own.
#pragma once

#include "play_clock.h"
#include "recording.h"
#include "scenario.h"
#include "server.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace devsim {

struct ReplayOptions {
    bool loop = false;  // start over at the end instead of holding the last reply
    double speed = 1;   // recording seconds per second
    // A warning (once) when a host asks for another origin than recorded.
    std::function<void(const std::string&)> warn;
};

struct ReplayPosition {
    double time = 0;            // recording time now, within one pass
    double length = 0;          // time of the last reply
    std::size_t exchange = 0;   // the reply current now, 1 to exchanges
    std::size_t exchanges = 0;  // replies in the recording
    std::uint64_t loops = 0;    // passes completed (with loop)
    bool paused = false;
    bool ended = false;  // past the last reply, holding it
};

class ReplayPlayer : public ReplySource {
public:
    // Throws krnrec::RecordingError when the recording holds no whole reply.
    ReplayPlayer(const krnrec::Recording& recording, const std::string& name, ReplayOptions options);

    // The play's running time (the server's clock): grows with wall time
    // times the speed, stands still while paused.
    double Now() const;
    void Pause();
    void Resume();
    // Jumps to recording time `seconds` (clamped to the recording); the
    // events of the replies from there on are due again, those skipped are
    // not.
    void Seek(double seconds);
    // Pauses, then moves on by `seconds`; the events on the way are owed.
    void Step(double seconds);
    ReplayPosition Position() const;

    SimulatorState StateAt(double t, std::int32_t origin, std::vector<DueEvent>* events) override;

private:
    struct Reply {
        double time;
        SimulatorState state;  // event flag cleared
        bool hasEvent;
        EventRecord event;
        std::int32_t origin;
    };
    // Absolute index (passes * replies + index) of the reply current at
    // running time t.
    std::int64_t IndexAt(double t) const;
    double Period() const;

    std::vector<Reply> replies_;
    ReplayOptions options_;
    LockedPlayClock clock_;
    // Guards nextEvent_ and warned_; taken before the clock's own lock.
    mutable std::mutex mutex_;
    std::int64_t nextEvent_ = 0;  // absolute index of the next reply whose event is owed
    bool warned_ = false;
};

// How closely the export's replay gives back each recorded reply at its
// time: positions within a millimetre, orientations within a tenth of a
// degree, battery within a hundredth of a percentage point, axes within
// 0.005; flags, degrees of freedom, buttons, touches and events exactly.
constexpr double kExportPositionTolerance = 0.001;  // metres
constexpr double kExportAngleTolerance = 0.1;       // degrees
constexpr double kExportBatteryTolerance = 0.01;    // percentage points
constexpr double kExportAxisTolerance = 0.005;      // half the monitor's last digit
// The share of each tolerance that the keyframe choice uses, leaving the
// rest for the rounding of the file's floats and the matrices built from
// them.
constexpr double kExportMargin = 0.9;

// A scenario with keyframes that plays the recording's replies (eye-level
// positions and orientations, status, inputs, events), as JSON text for
// the scenario loader. Only the keyframes that interpolation needs to stay
// within the tolerances above are written, and a value that never changes
// is written once.
std::string ExportScenario(const krnrec::Recording& recording, const std::string& name);

}  // namespace devsim
