// The runtime's file loaded and negotiated with as the loader does it: what
// the Windows build's tests reach the runtime by (Debian has no Windows
// loader). KRNXR_RUNTIME_FILE names the file.
#pragma once

#include "loader_interface.h"

#include <string>

namespace krntest {

// The runtime's file, where the loader would find it beside its manifest.
std::string RuntimePath();
// The runtime's negotiation function; null (and a test failure) when the
// file can't be loaded.
PFN_xrNegotiateLoaderRuntimeInterface Negotiator();
// What a loader of interface 1 and any OpenXR 1 sends.
XrNegotiateLoaderInfo LoaderInfo();
XrNegotiateRuntimeRequest RuntimeRequest();
// The runtime's xrGetInstanceProcAddr, from a negotiation that succeeded;
// null when it did not.
PFN_xrGetInstanceProcAddr NegotiatedGetInstanceProcAddr();

}  // namespace krntest
