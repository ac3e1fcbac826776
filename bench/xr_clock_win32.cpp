/*
 * Takes raw ticks from the performance counter and has the runtime turn them into XrTime, with the
 * function and instance that XrClockOpen keeps. Until that has succeeded, readings work but
 * conversions give 0.
 */
#include <windows.h>
// openxr_platform.h's Windows structures name IUnknown.
#include <unknwn.h>

#define XR_USE_PLATFORM_WIN32
#include "xr_clock.h"

#include <openxr/openxr_platform.h>

namespace bench {
namespace {

XrInstance g_instance = XR_NULL_HANDLE;
PFN_xrConvertWin32PerformanceCounterToTimeKHR g_convert = nullptr;

}  // namespace

const char* XrClockExtension() { return XR_KHR_WIN32_CONVERT_PERFORMANCE_COUNTER_TIME_EXTENSION_NAME; }

bool XrClockOpen(PFN_xrGetInstanceProcAddr getInstanceProcAddr, XrInstance instance) {
    PFN_xrVoidFunction f = nullptr;
    if (getInstanceProcAddr(instance, "xrConvertWin32PerformanceCounterToTimeKHR", &f) != XR_SUCCESS || f == nullptr)
        return false;
    g_convert = reinterpret_cast<PFN_xrConvertWin32PerformanceCounterToTimeKHR>(f);
    g_instance = instance;
    return true;
}

std::int64_t XrClockRead() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Ticks at the counter's own frequency, not nanoseconds: the difference of two raw readings is
    // no duration until both are converted.
    return now.QuadPart;
}

XrTime XrClockToTime(std::int64_t raw) {
    LARGE_INTEGER at;
    at.QuadPart = raw;
    XrTime time = 0;
    if (g_convert == nullptr || g_convert(g_instance, &at, &time) != XR_SUCCESS) return 0;
    return time;
}

}  // namespace bench
