/*
 * Merges what a user changes by hand into the replies and fault plans of the running simulator.
 * Control guards the held values, faults, queued events and current playback with one mutex, and
 * its changes raise a version that Apply reports with each reply. The free functions take no lock
 * and work only on what they are passed. A playback knows nothing of Control, so moving its time
 * counts as a version only if Bump is called as well.
 */
#include "control.h"

#include <array>
#include <cstring>

namespace devsim {

ScenarioClock::ScenarioClock(double startAt, double timeScale) { clock_.Start(startAt, timeScale); }

double ScenarioClock::Now() const { return clock_.Now(); }

void ScenarioClock::Pause() { clock_.Pause(); }

void ScenarioClock::Resume() { clock_.Resume(); }

void ScenarioClock::Seek(double t) {
    // The time is set before the count rises, so whoever sees the new count and then asks for the
    // time gets one from after the seek.
    clock_.Set(t < 0 ? 0 : t);
    ++seeks_;
}

void ScenarioClock::Step(double seconds) { clock_.Step(seconds); }

bool ScenarioClock::Paused() const { return clock_.Paused(); }

std::uint64_t ScenarioClock::Seeks() const { return seeks_; }

std::vector<std::string> ManualFaultNames() {
    std::vector<std::string> names;
    for (int k = devserver::kFaultKinds - 1; k >= 0; --k) {
        if (devserver::kFaultTable[k].toggle) names.push_back(devserver::kFaultTable[k].name);
    }
    names.push_back("pause");
    return names;
}

// The pointer leads into the caller's own object. Flipping a toggle in a copy from Faults()
// changes nothing until that copy goes back through SetFaults.
bool* ManualFaultByName(ManualFaults& faults, const std::string& name) {
    if (name == "pause") return &faults.pause;
    for (int k = 0; k < devserver::kFaultKinds; ++k) {
        if (devserver::kFaultTable[k].toggle && name == devserver::kFaultTable[k].name) return &faults.on[k];
    }
    return nullptr;
}

// The table runs from mild to severe, so counting down finds the most severe first: with kinds 1
// and 3 on, 3 decides. The pause flag is not looked at here; the caller has to test it.
devserver::Plan ManualFault(const ManualFaults& faults, std::uint64_t exchange, const devserver::Plan& planned,
                            const devserver::PlanSettings& settings) {
    for (int k = devserver::kFaultKinds - 1; k >= 0; --k) {
        if (faults.on[k] && devserver::kFaultTable[k].toggle) return devserver::kFaultTable[k].plan(exchange, settings);
    }
    return planned;
}

const char* WriterName(Writer writer) { return writer == Writer::Script ? "script" : "page"; }

void ApplyOverrides(const Overrides& overrides, std::int32_t origin, double floorHeight, SimulatorState* reply) {
    for (int d = 0; d < 3; ++d) {
        const Overrides::Device& o = overrides.devices[d];
        DeviceStatus& status = d == 0 ? reply->headset : reply->controllers[d - 1].status;
        if (o.pose) {
            krnpose::Vec3 position = o.pose->position;
            // Only the local copy is lifted: a pose held at 0.1 with a floor height of 1.5 goes
            // out at 1.6.
            if (origin == 1) position.y += floorHeight;
            std::array<float, 16> matrix = krnpose::PoseMatrix(position, o.pose->orientation);
            std::memcpy(reply->poses[d].poseMatrix, matrix.data(), sizeof reply->poses[d].poseMatrix);
        }
        // These test whether a value is held, not what it is, so a held 0 still overrides.
        if (o.connected) status.connected = *o.connected;
        if (o.degreeOfFreedom) status.degreeOfFreedom = *o.degreeOfFreedom;
        if (o.battery) status.batteryPercentage = *o.battery;
    }
    for (int c = 0; c < 2; ++c) {
        const Overrides::Controller& o = overrides.controllers[c];
        ControllerState& out = reply->controllers[c];
        for (int s = 0; s < 12; ++s)
            if (o.pressed[s]) out.pressed[s] = *o.pressed[s];
        for (int s = 0; s < 2; ++s) {
            if (o.touched[s]) out.touched[s] = *o.touched[s];
            if (o.axes[s]) out.axes[s] = *o.axes[s];
        }
    }
}

Control::Control(std::shared_ptr<Playback> playback, bool stepped)
    : playback_(std::move(playback)), stepped_(stepped) {}

std::shared_ptr<Playback> Control::GetPlayback() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // The caller shares ownership, so a playback it is using outlives a SetPlayback that replaces
    // it.
    return playback_;
}

void Control::SetPlayback(std::shared_ptr<Playback> playback) {
    std::lock_guard<std::mutex> guard(mutex_);
    playback_ = std::move(playback);
    ++version_;
}

Overrides Control::Held() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return overrides_;
}

std::uint64_t Control::Version() const { return version_; }

void Control::Bump() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++version_;
}

void Control::QueueEvent(const EventRecord& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A page that floods events must not grow memory without bound.
    if (events_.size() < 1000) events_.push_back(event);
    ++version_;
}

std::vector<EventRecord> Control::TakeEvents() {
    std::vector<EventRecord> taken;
    std::lock_guard<std::mutex> guard(mutex_);
    // The swap empties the queue under the lock, so an event is handed out once.
    taken.swap(events_);
    return taken;
}

void Control::SetFaults(const ManualFaults& faults) {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_ = faults;
    ++version_;
}

ManualFaults Control::Faults() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return faults_;
}

std::uint64_t Control::Apply(std::int32_t origin, double floorHeight, SimulatorState* reply) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Edit changes values and version under this same lock, so the number returned matches the
    // values just written into the reply.
    ApplyOverrides(overrides_, origin, floorHeight, reply);
    return version_;
}

}  // namespace devsim
