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
// whose calls cost a render thread more than the copy itself. Byte by byte,
// its NUL included, up to the first difference: never a byte past the
// caller's NUL. Unrolled, so that each byte is loaded and compared on its
// own rather than at the end of a chain of pointer steps, which cost more
// than the rest of the query.
bool IsRenderModelNameKey(const char* key) {
    constexpr char kKey[] = KRN_KEY_RENDER_MODEL_NAME;
#pragma GCC unroll 32
    for (std::size_t i = 0; i < sizeof kKey; ++i) {
        if (key[i] != kKey[i]) return false;
    }
    return true;
}

constexpr std::size_t kNameSize = sizeof(ControllerState::renderModelName);
constexpr std::size_t kNameWords = kNameSize / 8;

// Length of a render model name held as little-endian words (NUL-ended
// unless it fills all 32 bytes): the bytes of a word that are zero show in
// its high bits after this classic subtraction.
uint32_t NameLength(const std::uint64_t (&name)[kNameWords]) {
    for (std::size_t i = 0; i < kNameWords; ++i) {
        std::uint64_t zeros = (name[i] - 0x0101010101010101ull) & ~name[i] & 0x8080808080808080ull;
        if (zeros != 0) return static_cast<uint32_t>(i * 8 + static_cast<std::size_t>(__builtin_ctzll(zeros)) / 8);
    }
    return static_cast<uint32_t>(kNameSize);
}

// Writes the first `count` bytes of the name to `out`: whole words while
// they fit, then the rest of the next word in four, two and one bytes.
// Stores only, from words held in registers: a copy that loaded back bytes
// just stored in other widths would stall the processor for longer than
// the rest of the query takes.
void WriteName(const std::uint64_t (&name)[kNameWords], uint32_t count, char* out) {
    for (std::size_t i = 0; i < kNameWords; ++i) {
        std::uint64_t word = name[i];
        char* at = out + i * 8;
        if (i * 8 + 8 <= count) {
            std::memcpy(at, &word, 8);
            continue;
        }
        std::size_t left = count - i * 8;
        if ((left & 4) != 0) {
            std::uint32_t four = static_cast<std::uint32_t>(word);
            std::memcpy(at, &four, 4);
            at += 4;
            word >>= 32;
        }
        if ((left & 2) != 0) {
            std::uint16_t two = static_cast<std::uint16_t>(word);
            std::memcpy(at, &two, 2);
            at += 2;
            word >>= 16;
        }
        if ((left & 1) != 0) *at = static_cast<char>(word);
        return;
    }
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

    // The whole words around the name (one controller's starts inside a
    // word, the other's on a word's start), then the name out of them.
    std::size_t offset = StatusOffset(deviceType) + offsetof(ControllerState, renderModelName);
    const unsigned shift = static_cast<unsigned>(offset % 8) * 8;
    std::uint64_t words[kNameWords + 1];
    words[kNameWords] = 0;
    ReadSnapshotWords(offset / 8, shift == 0 ? kNameWords : kNameWords + 1, words);
    std::uint64_t name[kNameWords];
    for (std::size_t i = 0; i < kNameWords; ++i) {
        name[i] = shift == 0 ? words[i] : (words[i] >> shift) | (words[i + 1] << (64 - shift));
    }
    uint32_t length = NameLength(name);
    uint32_t copied = length < bufferSize - 1 ? length : bufferSize - 1;
    WriteName(name, copied, buffer);
    buffer[copied] = '\0';
    return length;
}
