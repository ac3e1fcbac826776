// What the monitor knows about the device at one moment, and what it has seen
// so far. Plain data, filled by the host side (which talks to the library)
// and read by the renderers, so that rendering and formatting can be tested
// without a device or a session.
#pragma once

#include "Korrin_Simulator.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace krnmon {

// The controller inputs the library serves: buttons 0-9, 16 and 17; touch
// and analog axis for 16 and 17 only.
inline constexpr int kButtonIds[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17};
inline constexpr int kAnalogIds[2] = {16, 17};
inline constexpr std::size_t kButtonCount = 12;
inline constexpr std::size_t kAnalogCount = 2;

// Device index 0 is the headset (device type 1); 1 and 2 are the controllers
// (device types 2 and 3), matching the order of the pose records.
inline constexpr int kDeviceCount = 3;
inline constexpr int DeviceType(int index) { return index + 1; }
inline constexpr bool IsController(int index) { return index > 0; }
const char* DeviceName(int index);

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// Degrees; see pose_math.h for the axes and the order.
struct Orientation {
    double yaw = 0, pitch = 0, roll = 0;
};

struct PoseView {
    bool valid = false;  // a record for the requested origin has arrived
    std::int32_t origin = 0;
    float matrix[16] = {};
    Vec3 position;
    Orientation orientation;
};

struct DeviceView {
    std::uint8_t connected = 0;
    std::int32_t degreeOfFreedom = 0;
    float battery = 0.0f;
    PoseView pose;
    // Controllers only: the stored bytes as the library returns them.
    std::uint8_t buttons[kButtonCount] = {};
    std::uint8_t touches[kAnalogCount] = {};
    AxisValue axes[kAnalogCount] = {};
    std::string renderModelName;
};

struct Sample {
    DeviceView devices[kDeviceCount];
};

// Field by field; floats compare by their bits, so that a NaN that stays a
// NaN is no change.
bool SameSample(const Sample& a, const Sample& b);

struct EventEntry {
    double time = 0;  // seconds since the monitor started
    std::int32_t type = 0;
    std::uint8_t payload[28] = {};
};

struct TextEntry {
    double time = 0;   // of its latest arrival
    std::string text;  // without its line end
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
