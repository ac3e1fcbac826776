// Device status queries and the render model name.
#include "Korrin_Simulator.h"

#include "platform/clock.h"
#include "state/snapshot.h"
#include "state/state.h"

#include <cstddef>
#include <cstdint>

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

// The one key there is, compared here rather than through the C runtime,
// whose calls cost a render thread more than the copy itself.
bool IsRenderModelNameKey(const char* key) {
    const char* want = KRN_KEY_RENDER_MODEL_NAME;
    while (*want != '\0' && *key == *want) {
        ++key;
        ++want;
    }
    return *key == '\0' && *want == '\0';
}

// Length of a render model name (NUL-ended unless it fills all 32 bytes),
// eight bytes at a time: the bytes of a word that are zero show in its
// high bits after this classic subtraction (the record is little-endian).
uint32_t NameLength(const char* name) {
    constexpr std::size_t kNameSize = sizeof(ControllerState::renderModelName);
    for (std::size_t at = 0; at < kNameSize; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, name + at, 8);
        std::uint64_t zeros = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
        if (zeros != 0) return static_cast<uint32_t>(at + static_cast<std::size_t>(__builtin_ctzll(zeros)) / 8);
    }
    return static_cast<uint32_t>(kNameSize);
}

}  // namespace

extern "C" KRN_API uint8_t KRN_IsDeviceConnected_S(int32_t deviceType) {
    // A device that has sent no whole reply for a while is not connected,
    // whatever its last reply said. Judged here, from the reply's time stamp,
    // and not by the loop: a loop held up in the host's callback, or by a
    // reply that trickles in, can't notice that its last reply grows old.
    // Never as `now - stamp`: a stamp that the loop took on another thread
    // may lie a tick ahead of this clock reading, and must read as fresh,
    // not as an age below zero that wraps round to a huge one.
    std::uint64_t stamp = lastReplyAppliedMs.load(std::memory_order_relaxed);
    if (TickMilliseconds() >= stamp + kSilenceMs) return 0;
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
    if (key == nullptr || !IsRenderModelNameKey(key)) return 0;
    if (deviceType != KRN_DEVICE_CONTROLLER_0 && deviceType != KRN_DEVICE_CONTROLLER_1) return 0;
    if (buffer == nullptr) return 0;
    if (bufferSize < KRN_PARAMETER_BUFFER_MIN) return 0;

    constexpr std::size_t kNameSize = sizeof(ControllerState::renderModelName);
    char name[kNameSize];
    ReadSnapshot(StatusOffset(deviceType) + offsetof(ControllerState, renderModelName), kNameSize, name);
    uint32_t length = NameLength(name);
    uint32_t copied = length < bufferSize - 1 ? length : bufferSize - 1;
    std::memcpy(buffer, name, copied);
    buffer[copied] = '\0';
    return length;
}
