/*
 * Implements the OS layer for Linux: dynamic loading through dlopen, the runtime's own folder
 * through dladdr, and time through CLOCK_MONOTONIC. Now, SleepUntil and the two conversion
 * functions share one scale, so a timespec read from that clock and an XrTime differ only in how
 * seconds and nanoseconds are packed. TimeExtensionFunction hands out the conversion functions,
 * which themselves check the instance and its timeConversion flag on each call. The define must
 * stand before openxr_platform.h is included, or the timespec declarations are left out.
 */
#define XR_USE_TIMESPEC
#include "host_os.h"

#include "runtime.h"

#include <openxr/openxr_platform.h>

#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace krnxr::os {

const char* KorrinLibraryName() { return "libKorrin_Simulator.so.1"; }

void* OpenLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first
    // call; RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        const char* why = dlerror();
        error = "can't load " + path + ": " + (why ? why : "unknown error");
    }
    return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

const char* VulkanLoaderName() { return "libvulkan.so.1"; }

const char* OpenGlLibraryName() { return "libGL.so.1"; }

// A bare name is looked for in the system's library folders only.
void* OpenSystemLibrary(const char* name, std::string& error) { return OpenLibrary(name, error); }

std::string OwnDirectory() {
    Dl_info info{};
    // Looks up the file that contains this very function, so the answer is the runtime's library
    // and not the application that loaded it.
    if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) return "";
    return DirectoryOf(info.dli_fname);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one look the same to callers.
    return value ? value : "";
}

XrTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<XrTime>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntil(XrTime when) {
    timespec ts{};
    ts.tv_sec = when / 1'000'000'000;
    ts.tv_nsec = when % 1'000'000'000;
    // The deadline is absolute, so restarting after a signal doesn't lengthen the wait, and a time
    // already past returns at once. The error comes as the return value, not in errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

namespace {

XRAPI_ATTR XrResult XRAPI_CALL ConvertTimespecTimeToTime(XrInstance instance, const struct timespec* timespecTime,
                                                         XrTime* time) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!inst->timeConversion) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (timespecTime == nullptr || time == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (timespecTime->tv_sec < 0 || timespecTime->tv_nsec < 0 || timespecTime->tv_nsec >= 1'000'000'000)
        return XR_ERROR_TIME_INVALID;
    *time = static_cast<XrTime>(timespecTime->tv_sec) * 1'000'000'000 + timespecTime->tv_nsec;
    // A timespec of zero passes the range checks above but gives XrTime 0, which is not a valid
    // time.
    if (*time <= 0) return XR_ERROR_TIME_INVALID;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL ConvertTimeToTimespecTime(XrInstance instance, XrTime time,
                                                         struct timespec* timespecTime) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!inst->timeConversion) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (timespecTime == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (time <= 0) return XR_ERROR_TIME_INVALID;
    // 1,500,000,000 becomes 1 s and 500,000,000 ns; time is positive here, so the remainder can't
    // be negative.
    timespecTime->tv_sec = time / 1'000'000'000;
    timespecTime->tv_nsec = time % 1'000'000'000;
    return XR_SUCCESS;
}

}  // namespace

const char* TimeExtensionName() { return XR_KHR_CONVERT_TIMESPEC_TIME_EXTENSION_NAME; }
uint32_t TimeExtensionVersion() { return XR_KHR_convert_timespec_time_SPEC_VERSION; }

PFN_xrVoidFunction TimeExtensionFunction(const char* name) {
    if (std::strcmp(name, "xrConvertTimespecTimeToTimeKHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&ConvertTimespecTimeToTime);
    if (std::strcmp(name, "xrConvertTimeToTimespecTimeKHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&ConvertTimeToTimespecTime);
    return nullptr;
}

}  // namespace krnxr::os
