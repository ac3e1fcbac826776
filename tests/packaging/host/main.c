/* A host against a released library: one session with a device server at
 * the address given, the headset's state read through the queries. */
#include <Korrin_Simulator.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: host IPV4-ADDRESS\n");
        return 64;
    }
    if (strcmp(KRN_VERSION_STRING, "") == 0) return 65;
    int32_t rc = KRN_Init_S(KRN_MODE_NETWORK, argv[1]);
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
