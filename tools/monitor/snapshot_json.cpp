#include "snapshot_json.h"

#include <cmath>
#include <cstdio>

namespace krnmon {

using nlohmann::json;

namespace {

json Number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Rounded so that the text stays readable; the raw matrix keeps full float
// precision.
json Rounded(double value, double step) {
    if (!std::isfinite(value)) return nullptr;
    double r = std::round(value / step) * step;
    return r == 0.0 ? 0.0 : r;
}

json PoseJson(const PoseView& pose) {
    if (!pose.valid) return nullptr;
    json matrix = json::array();
    for (float f : pose.matrix) matrix.push_back(Number(f));
    return {
        {"origin", pose.origin},
        {"position", {Rounded(pose.position.x, 1e-6), Rounded(pose.position.y, 1e-6), Rounded(pose.position.z, 1e-6)}},
        {"orientation",
         {{"yaw", Rounded(pose.orientation.yaw, 1e-4)},
          {"pitch", Rounded(pose.orientation.pitch, 1e-4)},
          {"roll", Rounded(pose.orientation.roll, 1e-4)}}},
        {"matrix", matrix},
    };
}

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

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

json EventJson(const EventEntry& event) {
    return {{"time", Rounded(event.time, 1e-6)}, {"type", event.type}, {"payload", Hex(event.payload, sizeof event.payload)}};
}

std::string SnapshotText(const MonitorView& view) {
    json out = SampleJson(view.sample);
    out["target"] = view.target;
    out["origin"] = view.origin;
    out["uptime"] = Rounded(view.uptime, 1e-3);
    out["samples"] = view.samples;
    out["changes"] = view.changes;
    out["changesPerSecond"] = Rounded(view.changesPerSecond, 0.1);
    json events = json::array();
    for (const EventEntry& e : view.events) events.push_back(EventJson(e));
    out["events"] = events;
    out["eventsTotal"] = view.eventsTotal;
    json texts = json::array();
    for (const TextEntry& t : view.texts) texts.push_back(t.text);
    out["texts"] = texts;
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace krnmon
