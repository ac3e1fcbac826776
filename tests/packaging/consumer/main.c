/* A host in plain C that links the installed library. */
#include <Korrin_Simulator.h>
#include <stdio.h>

int main(void) {
    SetPrintCallback(NULL);
    /* No session: every query answers its zero value. */
    if (KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET) != 0) return 1;
    if (KRN_Init_S(KRN_MODE_NETWORK, "") != KRN_INIT_BAD_ADDRESS) return 2;
    KRN_Quit_S();
    printf("consumer linked Korrin_Simulator\n");
    return 0;
}
