/*
 * Implements the OS layer for Windows: library loading with restricted search folders, paths and
 * environment variables, and time from the performance counter. Strings are UTF-8 outside and
 * UTF-16 at the system calls, with Wide and Narrow converting between them. Now, SleepUntil and
 * the extension's conversion functions all rest on TicksToTime and TimeToTicks, so they agree on
 * one time scale. TimeExtensionFunction gives out the conversion functions by name; whether an
 * instance may use them is checked when they are called.
 */
#include <windows.h>
// openxr_platform.h's Windows structures name IUnknown.
#include <unknwn.h>

#define XR_USE_PLATFORM_WIN32
#include "host_os.h"

#include "runtime.h"

#include <openxr/openxr_platform.h>

#include <cstdlib>
#include <cstring>
#include <vector>

// Windows 10 1803's high-resolution timer; older MinGW headers lack the name.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace krnxr::os {
namespace {

// The length -1 makes the count include the terminator: "abc" gives n = 4 and a string of 3, whose
// own terminator the second call overwrites with another zero. A failed conversion (n = 0) and an
// empty text (n = 1) both give an empty string.
std::wstring Wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

// The reverse of Wide, with the same counting. The last two arguments must be null for CP_UTF8, or
// the call fails.
std::string Narrow(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

int64_t Frequency() {
    // The frequency is fixed while the system runs, so one query serves the whole process.
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    return frequency;
}

// Counter ticks to nanoseconds and back without overflowing 64 bits.
XrTime TicksToTime(int64_t ticks) {
    int64_t f = Frequency();
    // Whole seconds and the remainder are scaled apart. At 10 MHz, 25,000,003 ticks are 2 s plus
    // 5,000,003 ticks, giving 2,500,000,300 ns; multiplying all the ticks by 1,000,000,000 first
    // would overflow after about 15 minutes of counting.
    return (ticks / f) * 1'000'000'000 + (ticks % f) * 1'000'000'000 / f;
}

int64_t TimeToTicks(XrTime time) {
    int64_t f = Frequency();
    // The same split in reverse, rounding down: at 10 MHz, 250 ns become 2 ticks.
    return (time / 1'000'000'000) * f + (time % 1'000'000'000) * f / 1'000'000'000;
}

}  // namespace

const char* KorrinLibraryName() { return "Korrin_Simulator.dll"; }

// The path must be absolute, as LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires.
void* OpenLibrary(const std::string& path, std::string& error) {
    // Dependencies from the library's own folder and the system's only.
    HMODULE library =
        LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) error = "can't load " + path + ": error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

const char* VulkanLoaderName() { return "vulkan-1.dll"; }

const char* OpenGlLibraryName() { return "opengl32.dll"; }

void* OpenSystemLibrary(const char* name, std::string& error) {
    HMODULE library = LoadLibraryExW(Wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) error = std::string("can't load ") + name + ": error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

std::string OwnDirectory() {
    HMODULE self = nullptr;
    // The first flag makes the call take the pointer as an address inside the module instead of a
    // name, hence the cast; the second leaves the reference count alone, so there is nothing to
    // release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&OwnDirectory), &self))
        return "";
    std::vector<wchar_t> buffer(32768);
    DWORD n = GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A path that doesn't fit is cut off and reported with the full buffer size, so that case
    // counts as failure too.
    if (n == 0 || n >= buffer.size()) return "";
    return DirectoryOf(Narrow(std::wstring(buffer.data(), n)));
}

std::string DirectoryOf(const std::string& path) {
    // Windows accepts both separators, so the last of either kind ends the folder.
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string Environment(const char* name) {
    std::wstring wname = Wide(name);
    // With no buffer the call returns the size including the terminator, and 0 for an unset
    // variable. The second call returns the length without it, so "abc" gives 4, then 3, and the
    // resize drops the extra character.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return Narrow(value);
}

XrTime Now() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return TicksToTime(counter.QuadPart);
}

void SleepUntil(XrTime when) {
    // A high-resolution waitable timer where the system has one; the
    // frame period is a few milliseconds.
    XrTime now = Now();
    if (when <= now) return;
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    // Systems that don't know the high-resolution flag refuse the first call; an ordinary timer
    // then takes its place.
    if (timer == nullptr) timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    if (timer != nullptr) {
        LARGE_INTEGER due;
        // A negative due time is relative, in units of 100 ns: 1,234,567 ns become -12,345. The
        // division can cut the wait short by under 100 ns, and the loop at the end waits out what
        // is left, or the whole time if no timer could be had.
        due.QuadPart = -static_cast<LONGLONG>((when - now) / 100);
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) WaitForSingleObject(timer, INFINITE);
        CloseHandle(timer);
    }
    while (Now() < when) Sleep(0);
}

namespace {

XRAPI_ATTR XrResult XRAPI_CALL ConvertWin32PerformanceCounterToTime(XrInstance instance,
                                                                    const LARGE_INTEGER* performanceCounter,
                                                                    XrTime* time) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!inst->timeConversion) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (performanceCounter == nullptr || time == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // Refused before conversion, since a counter of zero or less would give an XrTime that isn't
    // valid.
    if (performanceCounter->QuadPart <= 0) return XR_ERROR_TIME_INVALID;
    *time = TicksToTime(performanceCounter->QuadPart);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL ConvertTimeToWin32PerformanceCounter(XrInstance instance, XrTime time,
                                                                    LARGE_INTEGER* performanceCounter) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!inst->timeConversion) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (performanceCounter == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (time <= 0) return XR_ERROR_TIME_INVALID;
    performanceCounter->QuadPart = TimeToTicks(time);
    return XR_SUCCESS;
}

}  // namespace

const char* TimeExtensionName() { return XR_KHR_WIN32_CONVERT_PERFORMANCE_COUNTER_TIME_EXTENSION_NAME; }
uint32_t TimeExtensionVersion() { return XR_KHR_win32_convert_performance_counter_time_SPEC_VERSION; }

PFN_xrVoidFunction TimeExtensionFunction(const char* name) {
    if (std::strcmp(name, "xrConvertWin32PerformanceCounterToTimeKHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&ConvertWin32PerformanceCounterToTime);
    if (std::strcmp(name, "xrConvertTimeToWin32PerformanceCounterKHR") == 0)
        return reinterpret_cast<PFN_xrVoidFunction>(&ConvertTimeToWin32PerformanceCounter);
    return nullptr;
}

}  // namespace krnxr::os
