/*
 * Holds the logic behind the monitor's data: comparing two samples, counting recent changes and
 * keeping short histories of events and texts. Both histories drop entries from the front, so the
 * newest stay, while their totals go on counting what was dropped.
 */
#include "model.h"

#include <cstring>

namespace krnmon {

const char* DeviceName(int index) {
    static const char* const names[kDeviceCount] = {"headset", "controller 0", "controller 1"};
    return index >= 0 && index < kDeviceCount ? names[index] : "?";
}

namespace {

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameDevice(const DeviceView& a, const DeviceView& b) {
    if (a.connected != b.connected || a.degreeOfFreedom != b.degreeOfFreedom || !SameBits(a.battery, b.battery))
        return false;
    if (a.pose.valid != b.pose.valid) return false;
    // The matrix counts only while the pose is valid, so leftover values in an invalid pose are no
    // change.
    if (a.pose.valid &&
        (a.pose.origin != b.pose.origin || std::memcmp(a.pose.matrix, b.pose.matrix, sizeof a.pose.matrix) != 0))
        return false;
    if (std::memcmp(a.buttons, b.buttons, sizeof a.buttons) != 0) return false;
    if (std::memcmp(a.touches, b.touches, sizeof a.touches) != 0) return false;
    for (std::size_t i = 0; i < kAnalogCount; ++i)
        if (!SameBits(a.axes[i].x, b.axes[i].x) || !SameBits(a.axes[i].y, b.axes[i].y)) return false;
    return a.renderModelName == b.renderModelName;
}

}  // namespace

bool SameSample(const Sample& a, const Sample& b) {
    for (int i = 0; i < kDeviceCount; ++i)
        if (!SameDevice(a.devices[i], b.devices[i])) return false;
    return true;
}

void RateCounter::Add(double time) { times_.push_back(time); }

// Needs times added in order, since only the front is checked. With 1.0, 1.5 and 1.9 stored and
// now = 2.0, 1.0 is dropped and the result is 2.
double RateCounter::PerSecond(double now) {
    while (!times_.empty() && times_.front() <= now - 1.0) times_.pop_front();
    return static_cast<double>(times_.size());
}

void MonitorView::AddEvent(const EventEntry& event) {
    events.push_back(event);
    ++eventsTotal;
    while (events.size() > kKeptEvents) events.pop_front();
}

void MonitorView::AddText(const TextEntry& text) {
    ++textsTotal;
    // Only the newest entry is compared: A, A, B, A gives three entries, the first with count 2.
    if (!texts.empty() && texts.back().text == text.text) {
        texts.back().time = text.time;
        texts.back().count += text.count;
        return;
    }
    texts.push_back(text);
    while (texts.size() > kKeptTexts) texts.pop_front();
}

}  // namespace krnmon
