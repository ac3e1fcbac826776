#include "xr_runtime.h"

#include "loader_interface.h"
#include "runtime_module.h"

namespace bench {

PFN_xrGetInstanceProcAddr NegotiateRuntime(const char* path, std::string& error) {
    void* module = krntest::LoadModule(path, error);
    if (module == nullptr) return nullptr;
    auto negotiate = reinterpret_cast<PFN_xrNegotiateLoaderRuntimeInterface>(
        krntest::ModuleSymbol(module, "xrNegotiateLoaderRuntimeInterface"));
    if (negotiate == nullptr) {
        error = std::string(path) + " has no xrNegotiateLoaderRuntimeInterface";
        return nullptr;
    }
    // What a loader of interface 1 and any OpenXR 1 sends.
    XrNegotiateLoaderInfo info{XR_LOADER_INTERFACE_STRUCT_LOADER_INFO,
                               XR_LOADER_INFO_STRUCT_VERSION,
                               sizeof(XrNegotiateLoaderInfo),
                               1,
                               1,
                               XR_MAKE_VERSION(1, 0, 0),
                               XR_MAKE_VERSION(1, 0x3ff, 0xfff)};
    XrNegotiateRuntimeRequest request{XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST,
                                      XR_RUNTIME_INFO_STRUCT_VERSION,
                                      sizeof(XrNegotiateRuntimeRequest),
                                      0,
                                      0,
                                      nullptr};
    if (negotiate(&info, &request) != XR_SUCCESS || request.getInstanceProcAddr == nullptr) {
        error = std::string(path) + ": the runtime refused the negotiation";
        return nullptr;
    }
    return request.getInstanceProcAddr;
}

}  // namespace bench
