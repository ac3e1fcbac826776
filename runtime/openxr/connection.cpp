/*
 * Decides how the device is reached and words the message for when that fails. ChooseConnection
 * weighs its three texts in order: the environment's address, its USB setting, the configuration
 * text, and falls back on a local default. InitFailureText turns a failed start's return code and
 * the same Connection into one line for the user. Neither reads the environment or a file itself;
 * all they use comes in as arguments.
 */
#include "korrin.h"

#include "Korrin_Simulator.h"

#include <nlohmann/json.hpp>

namespace krnxr {

Connection ChooseConnection(const std::string& envAddress, const std::string& envUsb, const std::string& confText) {
    Connection c;
    if (!envAddress.empty()) {
        c.address = envAddress;
        c.source = "KORRIN_ADDRESS";
        return c;
    }
    if (envUsb == "1") {
        c.usb = true;
        c.source = "KORRIN_USB=1";
        return c;
    }
    // Anything else but "0" is a setting the user meant and mistyped: a
    // silent fallback to the network would look like a missing device.
    if (!envUsb.empty() && envUsb != "0") {
        c.error = "KORRIN_USB=" + envUsb + " is not a value it takes: 1 for USB, 0 (or unset) for the network";
        return c;
    }
    // These defaults stand for whatever the configuration leaves out. They are also still there
    // when an error is returned below, so a filled error has to be looked at before address or
    // usb.
    c.address = "127.0.0.1";
    c.source = "the default, where korrin-devicesim listens";
    if (confText.empty()) return c;
    nlohmann::json conf;
    try {
        conf = nlohmann::json::parse(confText);
    } catch (const nlohmann::json::parse_error& e) {
        c.error = "korrin_openxr.conf.json is not valid JSON: error at byte " + std::to_string(e.byte);
        return c;
    }
    if (!conf.is_object()) {
        c.error = "korrin_openxr.conf.json is not a JSON object";
        return c;
    }
    // Set ahead of the loop: even "{}" names the file as the source, with the default address
    // kept.
    c.source = "korrin_openxr.conf.json";
    for (auto& [key, value] : conf.items()) {
        if (key == "address" && value.is_string()) {
            c.address = value.get<std::string>();
        } else if (key == "usb" && value.is_boolean()) {
            c.usb = value.get<bool>();
        } else if (key != "comment") {
            // A known key with a value of the wrong type ends here too, such as usb given as the
            // text "1".
            c.error = "korrin_openxr.conf.json: \"" + key +
                      "\" is not a known setting of the right type (the settings: address: text, usb: true or "
                      "false, comment: anything)";
            return c;
        }
    }
    return c;
}

// Codes without a case of their own read as "no device answered"; the number stays in the text to
// tell them apart.
std::string InitFailureText(int32_t rc, const Connection& c, const std::string& from, std::string said) {
    std::string where = c.usb ? std::string("USB") : "the network at " + c.address;
    std::string why;
    switch (rc) {
        case KRN_INIT_BAD_ADDRESS:
            why = "\"" + c.address +
                  "\" is not an IPv4 address in dotted decimal, such as 192.168.1.40 (the port is always 8000)";
            break;
        case KRN_INIT_NO_USB_DEVICE: why = "the debug bridge lists no device, or adb was not found"; break;
        case KRN_INIT_NETWORK_START_FAILED: why = "the network layer failed to start"; break;
        default: why = "no device answered"; break;
    }
    std::string text = why + " (" + where + ", from " + from + "; KRN_Init_S returned " + std::to_string(rc) + ")";
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    if (!said.empty()) text += "; the library said: " + said;
    return text;
}

}  // namespace krnxr
