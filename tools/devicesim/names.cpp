#include "names.h"

namespace devsim {

int DeviceIndex(std::string_view name) {
    for (int d = 0; d < kDeviceCount; ++d)
        if (name == kDeviceNames[d]) return d;
    return -1;
}

const InputName* FindInput(int id) {
    for (const InputName& input : kInputNames)
        if (input.id == id) return &input;
    return nullptr;
}

const InputName* FindInput(std::string_view name) {
    for (const InputName& input : kInputNames)
        if (name == input.name) return &input;
    return nullptr;
}

std::string DeviceNameList() {
    std::string out;
    for (const char* name : kDeviceNames) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

std::string InputNameList(bool analogOnly) {
    std::string out;
    for (const InputName& input : kInputNames) {
        if (analogOnly && !input.analog) continue;
        out += (out.empty() ? "" : ", ") + std::string(input.name) + " (" + std::to_string(input.id) + ")";
    }
    return out;
}

}  // namespace devsim
