#include "negotiation.h"

#include "runtime_module.h"
#include "test_platform.h"

#include <gtest/gtest.h>

namespace krntest {

std::string RuntimePath() {
    std::string path = KRNXR_RUNTIME_FILE;
    if (path.find('/') == std::string::npos) path = OwnDirectory() + "/" + path;
    return path;
}

PFN_xrNegotiateLoaderRuntimeInterface Negotiator() {
    std::string path = RuntimePath();
    std::string error;
    void* module = LoadModule(path, error);
    EXPECT_NE(module, nullptr) << path << ": " << error;
    if (module == nullptr) return nullptr;
    return reinterpret_cast<PFN_xrNegotiateLoaderRuntimeInterface>(
        ModuleSymbol(module, "xrNegotiateLoaderRuntimeInterface"));
}

XrNegotiateLoaderInfo LoaderInfo() {
    XrNegotiateLoaderInfo info{};
    info.structType = XR_LOADER_INTERFACE_STRUCT_LOADER_INFO;
    info.structVersion = XR_LOADER_INFO_STRUCT_VERSION;
    info.structSize = sizeof info;
    info.minInterfaceVersion = 1;
    info.maxInterfaceVersion = XR_CURRENT_LOADER_RUNTIME_VERSION;
    info.minApiVersion = XR_MAKE_VERSION(1, 0, 0);
    info.maxApiVersion = XR_MAKE_VERSION(1, 0x3ff, 0xfff);
    return info;
}

XrNegotiateRuntimeRequest RuntimeRequest() {
    XrNegotiateRuntimeRequest request{};
    request.structType = XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST;
    request.structVersion = XR_RUNTIME_INFO_STRUCT_VERSION;
    request.structSize = sizeof request;
    return request;
}

PFN_xrGetInstanceProcAddr NegotiatedGetInstanceProcAddr() {
    PFN_xrNegotiateLoaderRuntimeInterface negotiate = Negotiator();
    if (negotiate == nullptr) return nullptr;
    XrNegotiateLoaderInfo info = LoaderInfo();
    XrNegotiateRuntimeRequest request = RuntimeRequest();
    if (negotiate(&info, &request) != XR_SUCCESS) return nullptr;
    return request.getInstanceProcAddr;
}

}  // namespace krntest
