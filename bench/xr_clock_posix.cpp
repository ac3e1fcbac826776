/*
 * Reads the monotonic clock as a single count of nanoseconds and has the runtime turn such a count
 * into XrTime. XrClockOpen must succeed before a conversion, as it keeps the function and the
 * instance used there; a reading needs neither.
 */
#include <time.h>
#define XR_USE_TIMESPEC
#include "xr_clock.h"

#include <openxr/openxr_platform.h>

namespace bench {
namespace {

XrInstance g_instance = XR_NULL_HANDLE;
PFN_xrConvertTimespecTimeToTimeKHR g_convert = nullptr;

}  // namespace

const char* XrClockExtension() { return XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME; }

bool XrClockOpen(PFN_xrGetInstanceProcAddr getInstanceProcAddr, XrInstance instance) {
    PFN_xrVoidFunction f = nullptr;
    if (getInstanceProcAddr(instance, "xrConvertTimespecTimeToTimeKHR", &f) != XR_SUCCESS || f == nullptr) return false;
    g_convert = reinterpret_cast<PFN_xrConvertTimespecTimeToTimeKHR>(f);
    g_instance = instance;
    return true;
}

std::int64_t XrClockRead() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

XrTime XrClockToTime(std::int64_t raw) {
    timespec at{};
    // The count is split again for the runtime: 5'000'000'123 gives 5 seconds and 123 nanoseconds.
    at.tv_sec = static_cast<time_t>(raw / 1'000'000'000);
    at.tv_nsec = static_cast<long>(raw % 1'000'000'000);
    XrTime time = 0;
    if (g_convert == nullptr || g_convert(g_instance, &at, &time) != XR_SUCCESS) return 0;
    return time;
}

}  // namespace bench
