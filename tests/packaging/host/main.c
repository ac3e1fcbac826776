/* A host in plain C that links the installed or released library.
 *   host              no session: every query answers its zero value
 *   host ADDRESS      one session with a device server at ADDRESS, the
 *                     headset's state read through the queries */
#include <Korrin_Simulator.h>

#include <stdio.h>
#include <string.h>

static int without_session(void) {
    SetPrintCallback(NULL);
    if (KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET) != 0) return 1;
    if (KRN_Init_S(KRN_MODE_NETWORK, "") != KRN_INIT_BAD_ADDRESS) return 2;
    KRN_Quit_S();
    printf("host linked Korrin_Simulator %s\n", KRN_VERSION_STRING);
    return 0;
}

static int with_session(const char* address) {
    int32_t rc = KRN_Init_S(KRN_MODE_NETWORK, address);
    if (rc != KRN_INIT_OK) {
        fprintf(stderr, "start-up result %d\n", (int)rc);
        return 10 + rc;
    }
    uint8_t connected = KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET);
    float battery = KRN_GetDeviceBatteryPercentage_S(KRN_DEVICE_HEADSET);
    char model[64] = {0};
    KRN_GetParameters_S(KRN_DEVICE_CONTROLLER_0, KRN_KEY_RENDER_MODEL_NAME, model, sizeof model);
    KRN_Quit_S();
    printf("library %s: headset connected %u, battery %.1f%%, controller 0 model \"%s\"\n", KRN_VERSION_STRING,
           (unsigned)connected, (double)battery, model);
    return connected && battery > 0.0f && battery <= 100.0f && model[0] != '\0' ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 1) return without_session();
    if (argc == 2) return with_session(argv[1]);
    fprintf(stderr, "usage: host [IPV4-ADDRESS]\n");
    return 64;
}
