/*
 * Builds the monitor's JSON in layers: SampleJson supplies the devices, ViewJson adds the session
 * fields and both histories to that same object, and SnapshotText prints it indented. The browser
 * page's state starts from ViewJson too, so a key changed here changes there.
 */
#include "snapshot_json.h"

#include <cmath>
#include <cstdio>

namespace krnmon {

using krnpage::Rounded;
using nlohmann::json;

namespace {

// Two digits per byte, high half first: 0x0a, 0xff becomes "0aff", and a 28-byte payload gives 56
// characters.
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

json EventJson(const EventEntry& event) {
    return {{"time", Rounded(event.time, 1e-6)},
            {"type", event.type},
            {"payload", Hex(event.payload, sizeof event.payload)}};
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
    // Bytes that are not valid UTF-8 are replaced; the default error handler would throw on them.
    return ViewJson(view).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace krnmon
