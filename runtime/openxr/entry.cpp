// The runtime's one exported function, the loader negotiation, and
// xrGetInstanceProcAddr over the table of every function.
#include "api.h"
#include "graphics.h"
#include "loader_interface.h"
#include "openxr_later.h"
#include "platform/host_os.h"
#include "runtime.h"

#include <cstring>

#if defined(_WIN32)
// C linkage keeps the name unmangled, so the loader can look the function up by its plain name.
#define KRNXR_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the symbol exported even when the library is built with hidden
// visibility.
#define KRNXR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace krnxr {
namespace {

// The pointer is stored under OpenXR's generic function type; whoever receives it must cast it
// back to the function's real signature before calling it.
struct Entry {
    const char* name;
    PFN_xrVoidFunction function;
};

// The macro makes both the string and the pointer from one token, so a name can't drift from its
// function.
const Entry kCore[] = {
#define KRNXR_ENTRY(n) {#n, reinterpret_cast<PFN_xrVoidFunction>(&n)},
    KRNXR_CORE_FUNCTIONS(KRNXR_ENTRY)
#undef KRNXR_ENTRY
};

// The functions of the extensions that are not a graphics API's or the
// OS's time conversion, by the extension that brings them.
struct ExtensionEntry {
    const char* extension;
    const char* name;
    PFN_xrVoidFunction function;
};

#define KRNXR_EXT(e, n) \
    { e, #n, reinterpret_cast<PFN_xrVoidFunction>(&n) }
// The first row is written out because its name and function differ: the KHR name is served by the
// core xrLocateSpaces, while KRNXR_EXT can only pair a function with its own name.
const ExtensionEntry kExtensions[] = {
    {XR_KHR_LOCATE_SPACES_EXTENSION_NAME, "xrLocateSpacesKHR", reinterpret_cast<PFN_xrVoidFunction>(&xrLocateSpaces)},
    KRNXR_EXT(XR_KHR_VISIBILITY_MASK_EXTENSION_NAME, xrGetVisibilityMaskKHR),
    KRNXR_EXT(XR_FB_DISPLAY_REFRESH_RATE_EXTENSION_NAME, xrEnumerateDisplayRefreshRatesFB),
    KRNXR_EXT(XR_FB_DISPLAY_REFRESH_RATE_EXTENSION_NAME, xrGetDisplayRefreshRateFB),
    KRNXR_EXT(XR_FB_DISPLAY_REFRESH_RATE_EXTENSION_NAME, xrRequestDisplayRefreshRateFB),
    KRNXR_EXT(XR_EXT_DEBUG_UTILS_EXTENSION_NAME, xrSetDebugUtilsObjectNameEXT),
    KRNXR_EXT(XR_EXT_DEBUG_UTILS_EXTENSION_NAME, xrCreateDebugUtilsMessengerEXT),
    KRNXR_EXT(XR_EXT_DEBUG_UTILS_EXTENSION_NAME, xrDestroyDebugUtilsMessengerEXT),
    KRNXR_EXT(XR_EXT_DEBUG_UTILS_EXTENSION_NAME, xrSubmitDebugUtilsMessageEXT),
    KRNXR_EXT(XR_EXT_DEBUG_UTILS_EXTENSION_NAME, xrSessionBeginDebugUtilsLabelRegionEXT),
    KRNXR_EXT(XR_EXT_DEBUG_UTILS_EXTENSION_NAME, xrSessionEndDebugUtilsLabelRegionEXT),
    KRNXR_EXT(XR_EXT_DEBUG_UTILS_EXTENSION_NAME, xrSessionInsertDebugUtilsLabelEXT),
};
#undef KRNXR_EXT

// Usable before an instance exists (with XR_NULL_HANDLE).
bool Preinstance(const char* name) {
    return std::strcmp(name, "xrEnumerateInstanceExtensionProperties") == 0 ||
           std::strcmp(name, "xrEnumerateApiLayerProperties") == 0 || std::strcmp(name, "xrCreateInstance") == 0;
}

}  // namespace

// Null means only that the name is not found here; xrGetInstanceProcAddr then goes on to the
// extensions.
PFN_xrVoidFunction CoreFunction11(const char* name) {
    if (std::strcmp(name, "xrLocateSpaces") == 0) return reinterpret_cast<PFN_xrVoidFunction>(&xrLocateSpaces);
    return nullptr;
}

PFN_xrVoidFunction ExtensionFunction(const Instance& instance, const char* name) {
    for (const ExtensionEntry& e : kExtensions)
        if (std::strcmp(e.name, name) == 0 && Enabled(instance, e.extension)) return e.function;
    return nullptr;
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetInstanceProcAddr(XrInstance instance, const char* name,
                                                     PFN_xrVoidFunction* function) {
    // The output pointer is checked first because the next line writes through it; clearing it
    // there means that every later failure leaves null, not a stale pointer.
    if (function == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *function = nullptr;
    if (name == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (instance == XR_NULL_HANDLE) {
        if (!Preinstance(name)) return XR_ERROR_HANDLE_INVALID;
        // A name that Preinstance accepts must also be in kCore: this branch returns XR_SUCCESS
        // without checking that the loop found anything.
        for (const Entry& e : kCore)
            if (std::strcmp(e.name, name) == 0) *function = e.function;
        return XR_SUCCESS;
    }
    // Taken only now, since the branch above reads nothing but constant tables. It has to stay
    // held through the lookups below, as GraphicsFunction asserts the lock.
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    for (const Entry& e : kCore) {
        if (std::strcmp(e.name, name) == 0) {
            *function = e.function;
            return XR_SUCCESS;
        }
    }
    // OpenXR 1.1's core functions only for an instance that asked for 1.1.
    if (AtLeast11(*inst)) *function = CoreFunction11(name);
    // An extension's functions only when the instance enabled it.
    if (*function == nullptr && inst->timeConversion) *function = os::TimeExtensionFunction(name);
    if (*function == nullptr) *function = ExtensionFunction(*inst, name);
    if (*function == nullptr && Enabled(*inst, XR_EXT_CONFORMANCE_AUTOMATION_EXTENSION_NAME))
        *function = AutomationFunction(name);
    if (*function == nullptr) *function = GraphicsFunction(*inst, name);
    // An unknown name and the name of an extension that was not enabled end alike here, with a
    // null pointer and the same error.
    return *function != nullptr ? XR_SUCCESS : XR_ERROR_FUNCTION_UNSUPPORTED;
}

}  // namespace krnxr

KRNXR_EXPORT XrResult XRAPI_CALL xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* loaderInfo,
                                                                   XrNegotiateRuntimeRequest* runtimeRequest) {
    // The null tests must come first, as the others read through both pointers. Sizes must match
    // exactly, so a larger structure is refused as well.
    if (loaderInfo == nullptr || runtimeRequest == nullptr ||
        loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
        loaderInfo->structVersion != XR_LOADER_INFO_STRUCT_VERSION ||
        loaderInfo->structSize != sizeof(XrNegotiateLoaderInfo) ||
        runtimeRequest->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST ||
        runtimeRequest->structVersion != XR_RUNTIME_INFO_STRUCT_VERSION ||
        runtimeRequest->structSize != sizeof(XrNegotiateRuntimeRequest))
        return XR_ERROR_INITIALIZATION_FAILED;
    // The one interface version spoken here must lie within the loader's range, both ends
    // included.
    if (loaderInfo->minInterfaceVersion > XR_CURRENT_LOADER_RUNTIME_VERSION ||
        loaderInfo->maxInterfaceVersion < XR_CURRENT_LOADER_RUNTIME_VERSION)
        return XR_ERROR_INITIALIZATION_FAILED;
    // OpenXR 1.1 to a loader that knows it, else 1.0: a 1.0 loader refuses
    // a runtime that reports a version above its own.
    XrVersion ours = XR_VERSION_MINOR(loaderInfo->maxApiVersion) >= 1 || XR_VERSION_MAJOR(loaderInfo->maxApiVersion) > 1
                         ? XR_API_VERSION_1_1
                         : XR_API_VERSION_1_0;
    // XrVersion holds the major number in its highest bits, then the minor, so a plain comparison
    // orders versions. A loader accepting 1.0 to 2.0 gets 1.1; one that needs at least 1.1 but
    // reports 1.0 as its maximum is refused, since ours is then 1.0.
    if (XR_VERSION_MAJOR(loaderInfo->minApiVersion) > 1 || XR_VERSION_MAJOR(loaderInfo->maxApiVersion) < 1 ||
        loaderInfo->minApiVersion > ours)
        return XR_ERROR_INITIALIZATION_FAILED;
    // The request is filled in only after every check has passed, so a refused one is left
    // untouched.
    runtimeRequest->runtimeInterfaceVersion = XR_CURRENT_LOADER_RUNTIME_VERSION;
    runtimeRequest->runtimeApiVersion = ours;
    runtimeRequest->getInstanceProcAddr = &krnxr::xrGetInstanceProcAddr;
    return XR_SUCCESS;
}
