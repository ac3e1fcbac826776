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

json ViewJson(const MonitorView& view) {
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
    return out;
}

std::string SnapshotText(const MonitorView& view) {
    return ViewJson(view).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string StateLine(const Sample& sample, double time, std::uint64_t wallMilliseconds) {
    json out = SampleJson(sample);
    out["kind"] = "state";
    out["time"] = Rounded(time, 1e-6);
    out["timestamp"] = IsoTimestamp(wallMilliseconds);
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EventLine(const EventEntry& event, std::uint64_t wallMilliseconds) {
    json out = EventJson(event);
    out["kind"] = "event";
    out["timestamp"] = IsoTimestamp(wallMilliseconds);
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string IsoTimestamp(std::uint64_t wallMilliseconds) {
    // Civil date from a day count (proleptic Gregorian), so that no
    // OS-specific gmtime variant is needed.
    std::int64_t days = static_cast<std::int64_t>(wallMilliseconds / 86400000u);
    std::uint64_t msOfDay = wallMilliseconds % 86400000u;
    std::int64_t z = days + 719468;
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02u:%02u:%02u.%03uZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<unsigned>(msOfDay / 3600000u),
                  static_cast<unsigned>(msOfDay / 60000u % 60u), static_cast<unsigned>(msOfDay / 1000u % 60u),
                  static_cast<unsigned>(msOfDay % 1000u));
    return text;
}

}  // namespace krnmon
