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
// What a loader of interface 1 and any OpenXR 1 sends. Here, not in
// negotiation.cpp, for the benchmarks too, which load the runtime without
// the tests' framework.
inline XrNegotiateLoaderInfo LoaderInfo() {
    XrNegotiateLoaderInfo info{};
    info.structType = XR_LOADER_INTERFACE_STRUCT_LOADER_INFO;
    info.structVersion = XR_LOADER_INFO_STRUCT_VERSION;
    info.structSize = sizeof info;
    info.minInterfaceVersion = 1;
    info.maxInterfaceVersion = XR_CURRENT_LOADER_RUNTIME_VERSION;
    info.minApiVersion = XR_MAKE_VERSION(1, 0, 0);
    info.maxApiVersion = XR_MAKE_VERSION(1, 0x3ff, 0xfff);
    return info;
}
inline XrNegotiateRuntimeRequest RuntimeRequest() {
    XrNegotiateRuntimeRequest request{};
    request.structType = XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST;
    request.structVersion = XR_RUNTIME_INFO_STRUCT_VERSION;
    request.structSize = sizeof request;
    return request;
}
// The runtime's xrGetInstanceProcAddr, from a negotiation that succeeded;
// null when it did not.
PFN_xrGetInstanceProcAddr NegotiatedGetInstanceProcAddr();

}  // namespace krntest
