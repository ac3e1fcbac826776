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
    // Pauses, then moves the time on by `seconds`. Not a seek: the events
    // that fall due on the way are owed as if the time had run there.
    virtual void Step(double seconds) = 0;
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
    void Step(double seconds) override;
    bool Paused() const override;
    std::uint64_t Seeks() const override;

private:
    LockedPlayClock clock_;
    std::atomic<std::uint64_t> seeks_{0};
};

// Who set a held value: the page, or a script through the HTTP control
// API. The last writer wins; either may release it.
enum class Writer : std::uint8_t { Page, Script };
const char* WriterName(Writer writer);  // "page", "script"

// One held value and its writer; empty leaves the scenario's value.
template <typename T>
struct Held {
    std::optional<T> value;
    Writer by = Writer::Page;

    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }
    void Set(const T& v, Writer writer) {
        value = v;
        by = writer;
    }
    void reset() { value.reset(); }
};

struct HeldPose {
    krnpose::Vec3 position;  // eye-level origin, metres
    krnpose::Quat orientation;
};

// Values held by the user.
struct Overrides {
    struct Device {
        Held<HeldPose> pose;
        Held<std::uint8_t> connected;
        Held<std::int32_t> degreeOfFreedom;
        Held<float> battery;
    };
    struct Controller {
        Held<std::uint8_t> pressed[12];  // by slot
        Held<std::uint8_t> touched[2];
        Held<AxisValue> axes[2];
    };
    Device devices[3];  // headset, controller 0, controller 1
    Controller controllers[2];
};

// Faults switched on by hand; each holds until switched off.
struct ManualFaults {
    // By kind, for the kinds with a toggle in devserver::kFaultTable.
    bool on[devserver::kFaultKinds] = {};
    bool pause = false;  // nothing is answered
};

// The toggles' names, in the page's order: the kinds with a toggle from the
// most severe down, then "pause".
std::vector<std::string> ManualFaultNames();
// The toggle named `name`, or nullptr.
bool* ManualFaultByName(ManualFaults& faults, const std::string& name);

// The plan of an exchange when faults are also switched on by hand: the
// most severe one switched on; with none on, the planned one.
devserver::Plan ManualFault(const ManualFaults& faults, std::uint64_t exchange, const devserver::Plan& planned,
                            const devserver::PlanSettings& settings);

// The overrides applied to one reply: poses for `origin` (origin 1 lifts
// heights by floorHeight, as the scenario does).
void ApplyOverrides(const Overrides& overrides, std::int32_t origin, double floorHeight, SimulatorState* reply);

class Control {
public:
    // `stepped`: the play's clock moves only when stepped (--stepped); it
    // must be paused already.
    explicit Control(std::shared_ptr<Playback> playback, bool stepped = false);
    bool Stepped() const { return stepped_; }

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
    // Version of everything a control message changes in the replies (the
    // held values, faults, events, the play's time): one more per change.
    // A reply made after reading version V carries every change up to V.
    std::uint64_t Version() const;
    // Counts a change made elsewhere (the playback's time) as one version.
    void Bump();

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
    const bool stepped_;
    // Read without the lock, so that a watcher never holds up a change.
    std::atomic<std::uint64_t> version_{0};
};

}  // namespace devsim
