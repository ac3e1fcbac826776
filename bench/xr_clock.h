// The clock XrTime follows, read as the OS gives it and turned into XrTime
// by the runtime's own conversion extension, so that a benchmark brackets an
// event with the very clock the runtime stamps its poses and frames by; one
// file per OS (CLOCK_MONOTONIC on Linux, the performance counter on Windows).
#pragma once

#include <openxr/openxr.h>

#include <cstdint>

namespace bench {

// The extension to enable in xrCreateInstance.
const char* XrClockExtension();
// Looks the conversion up in the instance; false when it has none.
bool XrClockOpen(PFN_xrGetInstanceProcAddr getInstanceProcAddr, XrInstance instance);
// The clock now, raw (cheap: no conversion, so that a bracket stays tight).
std::int64_t XrClockRead();
// A raw reading as XrTime, through the runtime; 0 when it refuses.
XrTime XrClockToTime(std::int64_t raw);

}  // namespace bench
