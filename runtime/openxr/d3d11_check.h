// Whether a Direct3D 11 application's device may make a session: it must
// be of the adapter xrGetD3D11GraphicsRequirementsKHR named and of at least
// the feature level it named. A pure function of numbers, without Windows'
// headers, so that a device of another adapter is tested where only one
// adapter exists.
#pragma once

#include <openxr/openxr.h>

#include <cstdint>

namespace krnxr {

// The minimum feature level the runtime asks for: 11_0, D3D_FEATURE_LEVEL_11_0's value.
constexpr uint32_t kD3D11MinFeatureLevel = 0xb000;

// A LUID (LowPart, HighPart) as one number.
constexpr uint64_t LuidValue(uint32_t lowPart, int32_t highPart) {
    return (uint64_t(uint32_t(highPart)) << 32) | lowPart;
}

// XR_SUCCESS, or XR_ERROR_GRAPHICS_DEVICE_INVALID for a device of another
// adapter or of a lower feature level.
XrResult CheckD3D11Device(uint64_t deviceAdapter, uint32_t deviceFeatureLevel, uint64_t requiredAdapter);

}  // namespace krnxr
