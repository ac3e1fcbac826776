/* Compiled as C99 and C11 with -Wpedantic -Werror: the public header must
 * stand as plain C, layout pins included. */
#include "Korrin_Simulator.h"

size_t KRN_HEADER_FUNCTION(void);

size_t KRN_HEADER_FUNCTION(void) {
    return sizeof(SyncRequest) + sizeof(SimulatorState) + sizeof(PoseRecord) + sizeof(DeviceStatus) +
           sizeof(ControllerState) + sizeof(AxisValue) + sizeof(EventRecord);
}
