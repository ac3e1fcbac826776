// Compiled as C++11 with -Wpedantic -Werror.
#include "Korrin_Simulator.h"

#include <type_traits>

// The calls stand inside decltype and are never made, so only the declared return types matter
// here.
static_assert(std::is_same<decltype(KRN_IsDeviceConnected_S(0)), uint8_t>::value,
              "one-byte results are bytes, not bool");
static_assert(std::is_same<decltype(KRN_GetParameters_S(0, nullptr, nullptr, 0)), uint32_t>::value, "length");
static_assert(std::is_standard_layout<SimulatorState>::value, "plain record");

// C linkage keeps the name unmangled, so header_main.cpp can declare and call it like the two C
// versions.
extern "C" size_t krn_header_cxx_record_sizes(void);
extern "C" size_t krn_header_cxx_record_sizes(void) {
    return sizeof(SyncRequest) + sizeof(SimulatorState) + sizeof(PoseRecord) + sizeof(DeviceStatus) +
           sizeof(ControllerState) + sizeof(AxisValue) + sizeof(EventRecord);
}
