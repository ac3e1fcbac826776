// The state the pages draw: the devices as a host reads them through the
// library, in one shape for both tools (the simulator's page shows what it
// serves, the monitor's what the library returns), and its JSON writer. The
// same JSON is `korrin-monitor --once --json`'s devices. Input slots are
// keyed by their input id; the stored bytes are given as numbers, since the
// library hands them over unchanged (any nonzero value is true). A float that
// is not finite is written as null.
#pragma once

#include "Korrin_Simulator.h"
#include "input_ids.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace krnpage {

// The controller inputs the library serves (common/input_ids.h).
using krninput::kAnalogCount;
using krninput::kAnalogIds;
using krninput::kButtonCount;
using krninput::kButtonIds;

// Device index 0 is the headset (device type 1); 1 and 2 are the controllers
// (device types 2 and 3), matching the order of the pose records.
inline constexpr int kDeviceCount = 3;

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// Degrees: yaw about +y, then pitch, then roll.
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

// The inputs for the tools' hello, so that the pages keep no list of their
// own: [{"id": 0, "analog": false}, ...] in the order of kButtonIds; an
// analog input (kAnalogIds) is also touched and has an axis.
nlohmann::json InputsJson();

nlohmann::json DeviceJson(const DeviceView& device, bool controller);
// {"headset": ..., "controllers": [..., ...]}
nlohmann::json SampleJson(const Sample& sample);

// `value` rounded to a multiple of `step`, so that the text stays readable;
// null when it is not finite.
nlohmann::json Rounded(double value, double step);

}  // namespace krnpage
