// What an application set through XR_EXT_conformance_automation
// (automation.cpp), as the actions and spaces read it in place of the
// device's own state. Nothing is set unless the instance enabled the
// extension, which is offered only when KORRIN_OPENXR_AUTOMATION=1.
//
// Lock rule: every function here needs RuntimeLock() held by its caller.
#pragma once

#include <openxr/openxr.h>

#include "runtime.h"

#include <cstdint>
#include <string>

namespace krnxr {

// What the application set for one session's controllers, or null while
// it has set nothing. A call of the application's looks it up once and
// hands it to the functions below, whatever the number of inputs it reads;
// for null they answer as the device does without a call.
inline const SessionAutomation* AutomationOf(const Session& session) { return session.automation; }

// What the functions below answer where something is set (automation.cpp).
bool ControllerConnectedAsSet(const SessionAutomation& automation, int hand, bool device);
bool AutomationDrivenAsSet(const SessionAutomation& automation, int hand);
bool AutomationInputAsSet(const SessionAutomation& automation, int hand, const std::string& component, float& value,
                          XrVector2f& vector);
bool AutomationLocationAsSet(const SessionAutomation& automation, int hand, bool aim, uint64_t& space, XrPosef& pose);

// Whether the hand's controller counts as connected: as the application
// last set it, else `device` (the library's answer).
inline bool ControllerConnected(const SessionAutomation* automation, int hand, bool device) {
    return automation == nullptr ? device : ControllerConnectedAsSet(*automation, hand, device);
}

// Whether the application drives the hand's controller: it set it active
// and has not set it inactive since. Its inputs then read what was set,
// and zero where nothing was.
inline bool AutomationDriven(const SessionAutomation* automation, int hand) {
    return automation != nullptr && AutomationDrivenAsSet(*automation, hand);
}

// The value set for one of the hand's inputs (`component` such as
// "/input/trigger/value"): a float (booleans as 0 or 1) and a vector. The
// x or y of a vector set for its parent serves ".../x" and ".../y".
inline bool AutomationInput(const SessionAutomation* automation, int hand, const std::string& component, float& value,
                            XrVector2f& vector) {
    return automation != nullptr && AutomationInputAsSet(*automation, hand, component, value, vector);
}

// The location set for the hand's grip pose (`aim` false; grip_surface is
// the grip) or aim pose: `pose` in the space `space` (a handle of the
// session's), to be located anew each time; an action space of that hand
// is located there.
inline bool AutomationLocation(const SessionAutomation* automation, int hand, bool aim, uint64_t& space,
                               XrPosef& pose) {
    return automation != nullptr && AutomationLocationAsSet(*automation, hand, aim, space, pose);
}

}  // namespace krnxr
