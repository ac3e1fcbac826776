// The monitor's JSON: one snapshot for `--once --json` (its recordings use
// the shared format of recording.h). The devices are written in the pages'
// shape (tools/web/page_state.h).
#pragma once

#include "model.h"
#include "page_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace krnmon {

using krnpage::DeviceJson;
using krnpage::SampleJson;
nlohmann::json EventJson(const EventEntry& event);

// The whole view: target, origin, rates, the devices, the events and texts
// seen so far; and the same pretty-printed, ending with a line end.
nlohmann::json ViewJson(const MonitorView& view);
std::string SnapshotText(const MonitorView& view);

}  // namespace krnmon
