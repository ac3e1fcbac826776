// What the monitor knows about the device at one moment, and what it has seen
// so far. Plain data, filled by the host side (which talks to the library)
// and read by the renderers, so that rendering and formatting can be tested
// without a device or a session.
#pragma once

#include "Korrin_Simulator.h"
#include "page_state.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace krnmon {

// The devices' state in the pages' shape (tools/web/page_state.h).
using krnpage::kAnalogCount;
using krnpage::kAnalogIds;
using krnpage::kButtonCount;
using krnpage::kButtonIds;
using krnpage::kDeviceCount;
inline constexpr int DeviceType(int index) { return index + 1; }
inline constexpr bool IsController(int index) { return index > 0; }
const char* DeviceName(int index);

using krnpage::DeviceView;
using krnpage::Orientation;
using krnpage::PoseView;
using krnpage::Sample;
using krnpage::Vec3;

// Field by field; floats compare by their bits, so that a NaN that stays a
// NaN is no change.
bool SameSample(const Sample& a, const Sample& b);

struct EventEntry {
    double time = 0;  // seconds since the monitor started
    std::int32_t type = 0;
    std::uint8_t payload[28] = {};
};

struct TextEntry {
    double time = 0;          // of its latest arrival
    std::string text;         // without its line end
    std::uint64_t count = 1;  // arrivals in a row
};

// Counts state changes in a sliding one-second window.
class RateCounter {
public:
    void Add(double time);
    double PerSecond(double now);

private:
    std::deque<double> times_;
};

struct MonitorView {
    std::string target;  // "network 127.0.0.1" or "usb"
    std::int32_t origin = 0;
    double uptime = 0;
    std::uint64_t samples = 0;
    std::uint64_t changes = 0;
    double changesPerSecond = 0;
    Sample sample;
    std::deque<EventEntry> events;  // oldest first, at most kKeptEvents
    std::uint64_t eventsTotal = 0;
    // Oldest first, at most kKeptTexts; a text equal to the one before it
    // counts as another arrival of that one.
    std::deque<TextEntry> texts;
    std::uint64_t textsTotal = 0;

    static constexpr std::size_t kKeptEvents = 8;
    static constexpr std::size_t kKeptTexts = 6;
    void AddEvent(const EventEntry& event);
    void AddText(const TextEntry& text);
};

}  // namespace krnmon
