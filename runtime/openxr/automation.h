// What an application set through XR_EXT_conformance_automation
// (automation.cpp), as the actions and spaces read it in place of the
// device's own state. Nothing is set unless the instance enabled the
// extension, which is offered only when KORRIN_OPENXR_AUTOMATION=1.
//
// Lock rule: every function here needs RuntimeLock() held by its caller.
#pragma once

#include <openxr/openxr.h>

#include <cstdint>
#include <string>

namespace krnxr {

struct Session;

// Whether the hand's controller counts as connected: as the application
// last set it, else `device` (the library's answer).
bool ControllerConnected(const Session& session, int hand, bool device);

// Whether the application drives the hand's controller: it set it active
// and has not set it inactive since. Its inputs then read what was set,
// and zero where nothing was.
bool AutomationDriven(const Session& session, int hand);

// The value set for one of the hand's inputs (`component` such as
// "/input/trigger/value"): a float (booleans as 0 or 1) and a vector. The
// x or y of a vector set for its parent serves ".../x" and ".../y".
bool AutomationInput(const Session& session, int hand, const std::string& component, float& value, XrVector2f& vector);

// The location set for the hand's grip pose (`aim` false; grip_surface is
// the grip) or aim pose: `pose` in the space `space` (a handle of the
// session's), to be located anew each time; an action space of that hand
// is located there.
bool AutomationLocation(const Session& session, int hand, bool aim, uint64_t& space, XrPosef& pose);

}  // namespace krnxr
