// The runtime's one exported function, the loader negotiation, and
// xrGetInstanceProcAddr over the table of every function.
#include "api.h"
#include "graphics.h"
#include "loader_interface.h"
#include "platform/host_os.h"
#include "runtime.h"

#include <cstring>

#if defined(_WIN32)
#define KRNXR_EXPORT extern "C" __declspec(dllexport)
#else
#define KRNXR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace krnxr {
namespace {

struct Entry {
    const char* name;
    PFN_xrVoidFunction function;
};

const Entry kCore[] = {
#define KRNXR_ENTRY(n) {#n, reinterpret_cast<PFN_xrVoidFunction>(&n)},
    KRNXR_CORE_FUNCTIONS(KRNXR_ENTRY)
#undef KRNXR_ENTRY
};

// Usable before an instance exists (with XR_NULL_HANDLE).
bool Preinstance(const char* name) {
    return std::strcmp(name, "xrEnumerateInstanceExtensionProperties") == 0 ||
           std::strcmp(name, "xrEnumerateApiLayerProperties") == 0 || std::strcmp(name, "xrCreateInstance") == 0;
}

}  // namespace

XRAPI_ATTR XrResult XRAPI_CALL xrGetInstanceProcAddr(XrInstance instance, const char* name,
                                                     PFN_xrVoidFunction* function) {
    if (function == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *function = nullptr;
    if (name == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (instance == XR_NULL_HANDLE) {
        if (!Preinstance(name)) return XR_ERROR_HANDLE_INVALID;
        for (const Entry& e : kCore)
            if (std::strcmp(e.name, name) == 0) *function = e.function;
        return XR_SUCCESS;
    }
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    for (const Entry& e : kCore) {
        if (std::strcmp(e.name, name) == 0) {
            *function = e.function;
            return XR_SUCCESS;
        }
    }
    // An extension's functions only when the instance enabled it.
    if (inst->timeConversion) *function = os::TimeExtensionFunction(name);
    if (*function == nullptr) *function = GraphicsFunction(*inst, name);
    return *function != nullptr ? XR_SUCCESS : XR_ERROR_FUNCTION_UNSUPPORTED;
}

}  // namespace krnxr

KRNXR_EXPORT XrResult XRAPI_CALL xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* loaderInfo,
                                                                   XrNegotiateRuntimeRequest* runtimeRequest) {
    if (loaderInfo == nullptr || runtimeRequest == nullptr ||
        loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
        loaderInfo->structVersion != XR_LOADER_INFO_STRUCT_VERSION ||
        loaderInfo->structSize != sizeof(XrNegotiateLoaderInfo) ||
        runtimeRequest->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST ||
        runtimeRequest->structVersion != XR_RUNTIME_INFO_STRUCT_VERSION ||
        runtimeRequest->structSize != sizeof(XrNegotiateRuntimeRequest))
        return XR_ERROR_INITIALIZATION_FAILED;
    if (loaderInfo->minInterfaceVersion > XR_CURRENT_LOADER_RUNTIME_VERSION ||
        loaderInfo->maxInterfaceVersion < XR_CURRENT_LOADER_RUNTIME_VERSION)
        return XR_ERROR_INITIALIZATION_FAILED;
    // OpenXR 1.0: any 1.0 patch level the loader accepts.
    XrVersion ours = XR_CURRENT_API_VERSION;
    if (XR_VERSION_MAJOR(loaderInfo->minApiVersion) > 1 || XR_VERSION_MAJOR(loaderInfo->maxApiVersion) < 1 ||
        loaderInfo->minApiVersion > ours)
        return XR_ERROR_INITIALIZATION_FAILED;
    runtimeRequest->runtimeInterfaceVersion = XR_CURRENT_LOADER_RUNTIME_VERSION;
    runtimeRequest->runtimeApiVersion = ours;
    runtimeRequest->getInstanceProcAddr = &krnxr::xrGetInstanceProcAddr;
    return XR_SUCCESS;
}
