#include "control.h"

#include <array>
#include <cstring>

namespace devsim {

ScenarioClock::ScenarioClock(double startAt, double timeScale) { clock_.Start(startAt, timeScale); }

double ScenarioClock::Now() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clock_.Now();
}

void ScenarioClock::Pause() {
    std::lock_guard<std::mutex> guard(mutex_);
    clock_.Pause();
}

void ScenarioClock::Resume() {
    std::lock_guard<std::mutex> guard(mutex_);
    clock_.Resume();
}

void ScenarioClock::Seek(double t) {
    std::lock_guard<std::mutex> guard(mutex_);
    clock_.Set(t < 0 ? 0 : t);
    ++seeks_;
}

void ScenarioClock::Step(double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    clock_.Pause();
    clock_.Set(clock_.base + seconds);
}

bool ScenarioClock::Paused() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clock_.paused;
}

std::uint64_t ScenarioClock::Seeks() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return seeks_;
}

FaultDecision ManualFault(const ManualFaults& faults, std::uint64_t exchange, const FaultDecision& planned) {
    FaultDecision d;
    if (faults.hang) {
        d.kind = FaultKind::Hang;
    } else if (faults.reset) {
        d.kind = FaultKind::Reset;
    } else if (faults.pieces) {
        d.kind = FaultKind::Pieces;
        d.pieceBytes = 1 + static_cast<std::size_t>(exchange % 64);
    } else {
        return planned;
    }
    return d;
}

const char* WriterName(Writer writer) { return writer == Writer::Script ? "script" : "page"; }

void ApplyOverrides(const Overrides& overrides, std::int32_t origin, double floorHeight, SimulatorState* reply) {
    for (int d = 0; d < 3; ++d) {
        const Overrides::Device& o = overrides.devices[d];
        DeviceStatus& status = d == 0 ? reply->headset : reply->controllers[d - 1].status;
        if (o.pose) {
            Vec3 position = o.pose->position;
            if (origin == 1) position.y += floorHeight;
            std::array<float, 16> matrix = PoseMatrix(position, o.pose->orientation);
            std::memcpy(reply->poses[d].poseMatrix, matrix.data(), sizeof reply->poses[d].poseMatrix);
        }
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

Control::Control(std::shared_ptr<Playback> playback, bool stepped) : playback_(std::move(playback)), stepped_(stepped) {}

std::shared_ptr<Playback> Control::GetPlayback() const {
    std::lock_guard<std::mutex> guard(mutex_);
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
    ApplyOverrides(overrides_, origin, floorHeight, reply);
    return version_;
}

}  // namespace devsim
