/*
 * Turns a start-up result and its target into console text. ExplainStartup picks one message by
 * the code, and where the advice depends on how the device is reached it looks at the target's
 * mode or quotes its address. Both functions only build strings and keep no state.
 */
#include "startup_codes.h"

#include "Korrin_Simulator.h"

namespace krnmon {

// The address is read only in network mode; a USB target gives just "usb" even if an address is
// set.
std::string DescribeTarget(const Target& target) { return target.usb ? "usb" : "network " + target.address; }

std::string ExplainStartup(std::int32_t result, const Target& target) {
    switch (result) {
        case KRN_INIT_OK: return "started: the device answered";
        case KRN_INIT_NETWORK_START_FAILED:
            return "the network layer failed to start (the system refused to start Windows Sockets; its error code is "
                   "in "
                   "the library's text above)";
        case KRN_INIT_ALREADY_ACTIVE: return "a session is already active in this process";
        case KRN_INIT_NO_USB_DEVICE:
            return "no device in the debug bridge's list: is the headset plugged in and authorised? (`adb devices` "
                   "must "
                   "list it as \"device\"; is adb on the PATH?)";
        case KRN_INIT_NO_REPLY:
            // One code, two sets of things to check: USB mode depends on adb's port forwarding,
            // network mode on reaching the address itself.
            if (target.usb)
                return "no reply from the device within about one second over USB: is the server running on the "
                       "headset? "
                       "Did `adb forward tcp:5000 tcp:8000` succeed? With several devices attached, set ANDROID_SERIAL "
                       "to "
                       "the one to use (otherwise adb refuses with \"more than one device/emulator\")";
            return "no reply from " + target.address +
                   " port 8000 within about one second: is the device's server running there, and is the address "
                   "reachable from this machine (same network, no firewall in between)?";
        case KRN_INIT_BAD_ADDRESS:
            return "\"" + target.address +
                   "\" is not an IPv4 address: give four numbers from 0 to 255 separated by dots, for example "
                   "192.168.1.20 (host names are not looked up)";
        // Keeps the number, so a result of 99 reads "unknown start-up result 99".
        default: return "unknown start-up result " + std::to_string(result);
    }
}

}  // namespace krnmon
