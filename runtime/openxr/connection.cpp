#include "korrin.h"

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
    c.source = "korrin_openxr.conf.json";
    for (auto& [key, value] : conf.items()) {
        if (key == "address" && value.is_string()) {
            c.address = value.get<std::string>();
        } else if (key == "usb" && value.is_boolean()) {
            c.usb = value.get<bool>();
        } else if (key != "comment") {
            c.error = "korrin_openxr.conf.json: \"" + key +
                      "\" is not a known setting of the right type (the settings: address: text, usb: true or "
                      "false, comment: anything)";
            return c;
        }
    }
    return c;
}

}  // namespace krnxr
