#include "d3d11_check.h"

namespace krnxr {

XrResult CheckD3D11Device(uint64_t deviceAdapter, uint32_t deviceFeatureLevel, uint64_t requiredAdapter) {
    // Another adapter's device would copy every frame across the bus, when
    // it works at all; the application was told which one to use.
    if (deviceAdapter != requiredAdapter) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    if (deviceFeatureLevel < kD3D11MinFeatureLevel) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    return XR_SUCCESS;
}

}  // namespace krnxr
