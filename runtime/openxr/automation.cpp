// XR_EXT_conformance_automation: an application (the conformance suite)
// sets the inputs and poses the device would report, so that tests that
// need a person pressing buttons run unattended.
#include "api.h"
#include "platform/host_os.h"
#include "runtime.h"

namespace krnxr {

bool AutomationOffered() { return os::Environment("KORRIN_OPENXR_AUTOMATION") == "1"; }

PFN_xrVoidFunction AutomationFunction(const char*) { return nullptr; }

}  // namespace krnxr
