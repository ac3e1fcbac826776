#include "korrin.h"

#include <nlohmann/json.hpp>

namespace krnxr {

Connection ChooseConnection(const std::string& envAddress, const std::string& envUsb, const std::string& confText) {
    Connection c;
    if (!envAddress.empty()) {
        c.address = envAddress;
        return c;
    }
    if (envUsb == "1") {
        c.usb = true;
        return c;
    }
    c.address = "127.0.0.1";
    if (confText.empty()) return c;
    // The false turns exceptions off: bad JSON yields a discarded value.
    nlohmann::json conf = nlohmann::json::parse(confText, nullptr, false);
    if (conf.is_discarded() || !conf.is_object()) {
        c.error = "korrin_openxr.conf.json is not a JSON object";
        return c;
    }
    for (auto& [key, value] : conf.items()) {
        if (key == "address" && value.is_string()) {
            c.address = value.get<std::string>();
        } else if (key == "usb" && value.is_boolean()) {
            c.usb = value.get<bool>();
        } else if (key != "comment") {
            // Settings already read stay in c beside the error.
            c.error = "korrin_openxr.conf.json: \"" + key +
                      "\" is not a known setting of the right type (address: text, usb: true or false)";
            return c;
        }
    }
    return c;
}

}  // namespace krnxr
