/*
 * Reaches the runtime in steps, each resting on the one before: the file's path, the module loaded
 * from it, its exported negotiation function, and the xrGetInstanceProcAddr which that function
 * writes into the request.
 */
#include "negotiation.h"

#include "runtime_module.h"
#include "test_platform.h"

#include <gtest/gtest.h>

namespace krntest {

std::string RuntimePath() {
    std::string path = KRNXR_RUNTIME_FILE;
    // A bare file name is taken from OwnDirectory(), not the working directory; a name with a
    // slash stays as it is.
    if (path.find('/') == std::string::npos) path = OwnDirectory() + "/" + path;
    return path;
}

PFN_xrNegotiateLoaderRuntimeInterface Negotiator() {
    std::string path = RuntimePath();
    std::string error;
    void* module = LoadModule(path, error);
    // EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value; hence
    // the separate null check.
    EXPECT_NE(module, nullptr) << path << ": " << error;
    if (module == nullptr) return nullptr;
    // The module stays loaded, because the returned pointer leads into its code.
    return reinterpret_cast<PFN_xrNegotiateLoaderRuntimeInterface>(
        ModuleSymbol(module, "xrNegotiateLoaderRuntimeInterface"));
}

PFN_xrGetInstanceProcAddr NegotiatedGetInstanceProcAddr() {
    PFN_xrNegotiateLoaderRuntimeInterface negotiate = Negotiator();
    if (negotiate == nullptr) return nullptr;
    XrNegotiateLoaderInfo info = LoaderInfo();
    XrNegotiateRuntimeRequest request = RuntimeRequest();
    // A refusal adds no test failure here, unlike a failed load, so callers must check for null.
    if (negotiate(&info, &request) != XR_SUCCESS) return nullptr;
    return request.getInstanceProcAddr;
}

}  // namespace krntest
