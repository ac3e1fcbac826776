// The monitor's JSON: one snapshot for `--once --json` (its recordings use
// the shared format of recording.h). Input slots are keyed by their input
// id; the stored bytes are given as numbers, since the library hands them over unchanged (any nonzero
// value is true). A float that is not finite is written as null.
#pragma once

#include "model.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace krnmon {

nlohmann::json DeviceJson(const DeviceView& device, bool controller);
nlohmann::json SampleJson(const Sample& sample);
nlohmann::json EventJson(const EventEntry& event);

// The whole view: target, origin, rates, the devices, the events and texts
// seen so far. Pretty-printed, ending with a line end.
std::string SnapshotText(const MonitorView& view);

}  // namespace krnmon
