// Device status queries and the render model name.
#include "Korrin_Simulator.h"

#include "state/snapshot.h"
#include "state/state.h"

#include <cstddef>

#include <cstring>

using namespace krn;

namespace {

// Offset in the reply of the status block for device type 1, 2 or 3, or -1
// for any other type.
long StatusOffset(int32_t deviceType) {
    switch (deviceType) {
        case KRN_DEVICE_HEADSET: return offsetof(SimulatorState, headset);
        case KRN_DEVICE_CONTROLLER_0: return offsetof(SimulatorState, controllers);
        case KRN_DEVICE_CONTROLLER_1: return offsetof(SimulatorState, controllers) + sizeof(ControllerState);
        default: return -1;
    }
}

// One status field of a device, or its zero value without a session or for
// a device type other than 1, 2 and 3.
template <typename T>
T ReadStatus(int32_t deviceType, std::size_t fieldOffset) {
    if (!sessionActive.load()) return T{};
    long status = StatusOffset(deviceType);
    if (status < 0) return T{};
    return ReadSnapshotField<T>(status + fieldOffset);
}

}  // namespace

extern "C" KRN_API uint8_t KRN_IsDeviceConnected_S(int32_t deviceType) {
    // A device that has sent no whole reply for a while is not connected,
    // whatever its last reply said.
    if (deviceSilent.load(std::memory_order_relaxed)) return 0;
    return ReadStatus<uint8_t>(deviceType, offsetof(DeviceStatus, connected));
}

extern "C" KRN_API int32_t KRN_GetDegreeOfFreedom_S(int32_t deviceType) {
    return ReadStatus<int32_t>(deviceType, offsetof(DeviceStatus, degreeOfFreedom));
}

extern "C" KRN_API float KRN_GetDeviceBatteryPercentage_S(int32_t deviceType) {
    return ReadStatus<float>(deviceType, offsetof(DeviceStatus, batteryPercentage));
}

extern "C" KRN_API uint32_t KRN_GetParameters_S(int32_t deviceType, const char* key, char* buffer,
                                                uint32_t bufferSize) {
    if (!sessionActive.load()) return 0;
    if (key == nullptr || std::strcmp(key, KRN_KEY_RENDER_MODEL_NAME) != 0) return 0;
    if (deviceType != KRN_DEVICE_CONTROLLER_0 && deviceType != KRN_DEVICE_CONTROLLER_1) return 0;
    if (buffer == nullptr) return 0;
    if (bufferSize < KRN_PARAMETER_BUFFER_MIN) return 0;

    constexpr std::size_t kNameSize = sizeof(ControllerState::renderModelName);
    char name[kNameSize];
    ReadSnapshot(StatusOffset(deviceType) + offsetof(ControllerState, renderModelName), kNameSize, name);
    const void* nul = std::memchr(name, '\0', kNameSize);
    uint32_t length = nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - name)
                                     : static_cast<uint32_t>(kNameSize);
    uint32_t copied = length < bufferSize - 1 ? length : bufferSize - 1;
    std::memcpy(buffer, name, copied);
    buffer[copied] = '\0';
    return length;
}
