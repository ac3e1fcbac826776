// The control messages, one vocabulary for the page's WebSocket and the HTTP
// control API: each is checked whole, field by field, before anything
// changes, then applied to the live control.
#pragma once

#include "control.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace devsim {

struct ControlOutcome {
    bool ok = false;
    std::string of;     // the message's type ("?" when it has none)
    std::string error;  // the refusal, "TYPE: PATH: what is wrong"
    // Control::Version() just after the change.
    std::uint64_t version = 0;
};

// Checks one message (a JSON object with a "type"; the page may add a
// numeric "id") and applies it as `writer`. A message that fails a check
// changes nothing.
ControlOutcome ApplyControlMessage(const nlohmann::json& message, Control& control, Writer writer);

// A message's text as JSON: false with the reason when it is not a JSON
// object (or starts with a byte-order mark); text that is not JSON at all is
// answered with the parser's words and where it stopped.
bool ParseControlText(const std::string& text, nlohmann::json* message, std::string* error);

// The page's form: the message as text in, {"type":"ack","of":TYPE} or
// {"type":"error","message":TEXT} out, each with the message's id.
std::string HandleControlMessage(const std::string& text, Control& control);

// What is held, and by whom, for each device (index as in kDeviceNames):
// {"pose", "connected", "dof", "battery": null or the writer's name} and,
// for a controller, {"buttons", "touches", "axes": {"ID": writer}}.
nlohmann::json HeldJson(const Overrides& held);

}  // namespace devsim
