// Device status queries and the render model name.
#include "Korrin_Simulator.h"

#include "state/state.h"

#include <cstring>

using namespace krn;

namespace {

// The status block for device type 1, 2 or 3, or null for any other type.
const DeviceStatus* StatusFor(int32_t deviceType) {
    switch (deviceType) {
        case KRN_DEVICE_HEADSET: return &snapshot.headset;
        case KRN_DEVICE_CONTROLLER_0: return &snapshot.controllers[0].status;
        case KRN_DEVICE_CONTROLLER_1: return &snapshot.controllers[1].status;
        default: return nullptr;
    }
}

// One status field of a device, or its zero value without a session or for
// a device type other than 1, 2 and 3.
template <typename T>
T ReadStatus(int32_t deviceType, T DeviceStatus::*field) {
    if (!sessionActive.load()) return T{};
    const DeviceStatus* status = StatusFor(deviceType);
    if (status == nullptr) return T{};
    return ReadState(status->*field);
}

}  // namespace

extern "C" KRN_API uint8_t KRN_IsDeviceConnected_S(int32_t deviceType) {
    return ReadStatus(deviceType, &DeviceStatus::connected);
}

extern "C" KRN_API int32_t KRN_GetDegreeOfFreedom_S(int32_t deviceType) {
    return ReadStatus(deviceType, &DeviceStatus::degreeOfFreedom);
}

extern "C" KRN_API float KRN_GetDeviceBatteryPercentage_S(int32_t deviceType) {
    return ReadStatus(deviceType, &DeviceStatus::batteryPercentage);
}

extern "C" KRN_API uint32_t KRN_GetParameters_S(int32_t deviceType, const char* key, char* buffer,
                                                uint32_t bufferSize) {
    if (!sessionActive.load()) return 0;
    if (key == nullptr || std::strcmp(key, KRN_KEY_RENDER_MODEL_NAME) != 0) return 0;
    if (deviceType != KRN_DEVICE_CONTROLLER_0 && deviceType != KRN_DEVICE_CONTROLLER_1) return 0;
    if (buffer == nullptr) return 0;
    if (bufferSize < KRN_PARAMETER_BUFFER_MIN) return 0;

    bool acquired = AcquireState();
    const char* name = snapshot.controllers[deviceType - KRN_DEVICE_CONTROLLER_0].renderModelName;
    const void* nul = std::memchr(name, '\0', sizeof snapshot.controllers[0].renderModelName);
    uint32_t length = nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - name)
                                     : static_cast<uint32_t>(sizeof snapshot.controllers[0].renderModelName);
    uint32_t copied = length < bufferSize - 1 ? length : bufferSize - 1;
    std::memcpy(buffer, name, copied);
    buffer[copied] = '\0';
    ReleaseState(acquired);
    return length;
}
