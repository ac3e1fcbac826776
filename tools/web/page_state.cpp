#include "page_state.h"

#include "pose_math.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace krnpage {

using nlohmann::json;

namespace {

json Number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// The position is the matrix's translation, written from the same floats in
// the same way, so that a script comparing the two finds them equal (rounded
// in double, 0.1f came out as 0.09999999999999999 beside the matrix's
// 0.10000000149011612). The orientation is worked out in double, so it is
// rounded to stay readable.
json PoseJson(const PoseView& pose) {
    if (!pose.valid) return nullptr;
    json matrix = json::array();
    for (float f : pose.matrix) matrix.push_back(Number(f));
    krnpose::Vec3 position = krnpose::MatrixPosition(pose.matrix);
    return {
        {"origin", pose.origin},
        {"position", {Number(position.x), Number(position.y), Number(position.z)}},
        {"orientation",
         {{"yaw", Rounded(pose.orientation.yaw, 1e-4)},
          {"pitch", Rounded(pose.orientation.pitch, 1e-4)},
          {"roll", Rounded(pose.orientation.roll, 1e-4)}}},
        {"matrix", matrix},
    };
}

}  // namespace

json Rounded(double value, double step) {
    if (!std::isfinite(value)) return nullptr;
    double r = std::round(value / step) * step;
    // A tiny negative value rounds to minus zero: -0.00000004 with step 1e-6 becomes round(-0.04),
    // which is -0.0. It compares equal to 0.0, so plain zero is returned and no "-0.0" is written.
    return r == 0.0 ? 0.0 : r;
}

json InputsJson() {
    json inputs = json::array();
    for (int id : kButtonIds) {
        bool analog = std::find(std::begin(kAnalogIds), std::end(kAnalogIds), id) != std::end(kAnalogIds);
        inputs.push_back({{"id", id}, {"analog", analog}});
    }
    return inputs;
}

json DeviceJson(const DeviceView& device, bool controller) {
    json out = {
        {"connected", device.connected},
        {"degreeOfFreedom", device.degreeOfFreedom},
        {"battery", Number(device.battery)},
        {"pose", PoseJson(device.pose)},
    };
    if (controller) {
        json buttons = json::object(), touches = json::object(), axes = json::object();
        for (std::size_t i = 0; i < kButtonCount; ++i) buttons[std::to_string(kButtonIds[i])] = device.buttons[i];
        for (std::size_t i = 0; i < kAnalogCount; ++i) {
            touches[std::to_string(kAnalogIds[i])] = device.touches[i];
            // Two numbers in braces make an array, [x, y], not an object.
            axes[std::to_string(kAnalogIds[i])] = {Number(device.axes[i].x), Number(device.axes[i].y)};
        }
        out["buttons"] = buttons;
        out["touches"] = touches;
        out["axes"] = axes;
        out["renderModelName"] = device.renderModelName;
    }
    return out;
}

json SampleJson(const Sample& sample) {
    return {
        {"headset", DeviceJson(sample.devices[0], false)},
        {"controllers", {DeviceJson(sample.devices[1], true), DeviceJson(sample.devices[2], true)}},
    };
}

}  // namespace krnpage
