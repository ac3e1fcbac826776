// Controller input queries.
#include "Korrin_Simulator.h"

#include "state/snapshot.h"
#include "state/state.h"

#include <cstddef>

using namespace krn;

namespace {

// Offset in the reply of the controller block for device type 2 or 3, or -1
// for any other type.
long ControllerOffset(int32_t deviceType) {
    if (deviceType == KRN_DEVICE_CONTROLLER_0) return offsetof(SimulatorState, controllers);
    if (deviceType == KRN_DEVICE_CONTROLLER_1) return offsetof(SimulatorState, controllers) + sizeof(ControllerState);
    return -1;
}

// Slot of `pressed` for an input id: ids 0-9 are slots 0-9, 16 and 17 are
// slots 10 and 11; -1 for every other id.
int PressedSlot(int32_t inputId) {
    if (inputId >= 0 && inputId <= 9) return inputId;
    if (inputId == 16 || inputId == 17) return inputId - 6;
    return -1;
}

// Slot of `touched` and `axes`: ids 16 and 17 only.
int AnalogSlot(int32_t inputId) {
    if (inputId == 16 || inputId == 17) return inputId - 16;
    return -1;
}

}  // namespace

extern "C" KRN_API uint8_t KRN_GetInputButtonState_S(int32_t deviceType, int32_t inputId) {
    if (!sessionActive.load()) return 0;
    long controller = ControllerOffset(deviceType);
    if (controller < 0) return 0;
    int slot = PressedSlot(inputId);
    if (slot < 0) return 0;
    return ReadSnapshotField<uint8_t>(controller + offsetof(ControllerState, pressed) + slot);
}

extern "C" KRN_API uint8_t KRN_GetInputTouchState_S(int32_t deviceType, int32_t inputId) {
    if (!sessionActive.load()) return 0;
    long controller = ControllerOffset(deviceType);
    if (controller < 0) return 0;
    int slot = AnalogSlot(inputId);
    if (slot < 0) return 0;
    return ReadSnapshotField<uint8_t>(controller + offsetof(ControllerState, touched) + slot);
}

extern "C" KRN_API AxisValue KRN_GetInputAnalogAxis_S(int32_t deviceType, int32_t inputId) {
    AxisValue value{0.0f, 0.0f};
    if (!sessionActive.load()) return value;
    long controller = ControllerOffset(deviceType);
    if (controller < 0) return value;
    int slot = AnalogSlot(inputId);
    if (slot < 0) return value;
    return ReadSnapshotField<AxisValue>(controller + offsetof(ControllerState, axes) + slot * sizeof(AxisValue));
}
