// The runtime's file loaded and negotiated with as the loader does, for the
// benchmarks that drive it (the loader itself stays out of their figures,
// and Debian has none for Windows).
#pragma once

#include <openxr/openxr.h>

#include <string>

namespace bench {

// The runtime's xrGetInstanceProcAddr; null, with the reason in `error`,
// when the file does not load or the negotiation fails.
PFN_xrGetInstanceProcAddr NegotiateRuntime(const char* path, std::string& error);

}  // namespace bench
