// Live control of the simulator from outside the scenario (the browser
// page): a playback clock that can pause, resume and seek, values the user
// holds that override the scenario in every reply until released, events
// sent on demand, and faults switched on and off by hand.
//
// The server asks this object for the running time of each exchange and
// applies it to each reply it builds, so a change reaches the next reply.
#pragma once

#include "Korrin_Simulator.h"
#include "faults.h"
#include "play_clock.h"
#include "pose_math.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace devsim {

// What plays: the scenario's clock, or anything else with a timeline (a
// recording being replayed) that answers the same controls.
class Playback {
public:
    virtual ~Playback() = default;
    // Running time now, in seconds (for a scenario: before looping).
    virtual double Now() const = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // To running time t (>= 0).
    virtual void Seek(double t) = 0;
    virtual bool Paused() const = 0;
    // How many seeks so far: a server restarts its event bookkeeping when
    // this moves.
    virtual std::uint64_t Seeks() const = 0;
};

// Wall time since the start, scaled, from a starting time; pausable.
class ScenarioClock : public Playback {
public:
    ScenarioClock(double startAt, double timeScale);
    double Now() const override;
    void Pause() override;
    void Resume() override;
    void Seek(double t) override;
    bool Paused() const override;
    std::uint64_t Seeks() const override;

private:
    mutable std::mutex mutex_;
    PlayClock clock_;
    std::uint64_t seeks_ = 0;
};

// Values held by the user; an empty one leaves the scenario's value.
struct Overrides {
    struct Device {
        std::optional<Vec3> position;     // eye-level origin, metres
        std::optional<Quat> orientation;  // set together with position
        std::optional<std::uint8_t> connected;
        std::optional<std::int32_t> degreeOfFreedom;
        std::optional<float> battery;
    };
    struct Controller {
        std::optional<std::uint8_t> pressed[12];  // by slot
        std::optional<std::uint8_t> touched[2];
        std::optional<AxisValue> axes[2];
    };
    Device devices[3];  // headset, controller 0, controller 1
    Controller controllers[2];
};

// Faults switched on by hand; each holds until switched off.
struct ManualFaults {
    bool hang = false;    // exchanges get no reply (held for --hang-ms)
    bool reset = false;   // exchanges are reset
    bool pieces = false;  // replies go in small pieces
    bool pause = false;   // nothing is answered
};

// The fault of an exchange when faults are also switched on by hand: a hang
// before a reset before pieces; with none on, the plan's own decision.
FaultDecision ManualFault(const ManualFaults& faults, std::uint64_t exchange, const FaultDecision& planned);

// The overrides applied to one reply: poses for `origin` (origin 1 lifts
// heights by floorHeight, as the scenario does).
void ApplyOverrides(const Overrides& overrides, std::int32_t origin, double floorHeight, SimulatorState* reply);

class Control {
public:
    explicit Control(std::shared_ptr<Playback> playback);

    // The playback now in use; another can take its place (a replay).
    std::shared_ptr<Playback> GetPlayback() const;
    void SetPlayback(std::shared_ptr<Playback> playback);

    // Changes the held values under the lock; every change counts one
    // version.
    template <typename Change>
    void Edit(Change change) {
        std::lock_guard<std::mutex> guard(mutex_);
        change(overrides_);
        ++version_;
    }
    Overrides Held() const;
    // Version of the held values and faults, and of the latest change.
    std::uint64_t Version() const;

    void QueueEvent(const EventRecord& event);
    std::vector<EventRecord> TakeEvents();

    void SetFaults(const ManualFaults& faults);
    ManualFaults Faults() const;

    // Overrides into a reply; returns the version applied.
    std::uint64_t Apply(std::int32_t origin, double floorHeight, SimulatorState* reply) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Playback> playback_;
    Overrides overrides_;
    ManualFaults faults_;
    std::vector<EventRecord> events_;
    // Read without the lock, so that a watcher never holds up a change.
    std::atomic<std::uint64_t> version_{0};
};

}  // namespace devsim
