/*
 * Loads a runtime's module, finds its negotiation function by name and calls it to obtain
 * xrGetInstanceProcAddr; the first step that fails ends the call with null.
 */
#include "xr_runtime.h"

#include "negotiation.h"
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
    XrNegotiateLoaderInfo info = krntest::LoaderInfo();
    XrNegotiateRuntimeRequest request = krntest::RuntimeRequest();
    // Success alone is not enough: a request that comes back without the function counts as a
    // refusal too.
    if (negotiate(&info, &request) != XR_SUCCESS || request.getInstanceProcAddr == nullptr) {
        error = std::string(path) + ": the runtime refused the negotiation";
        return nullptr;
    }
    return request.getInstanceProcAddr;
}

}  // namespace bench
