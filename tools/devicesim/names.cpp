/*
 * Looks devices and inputs up by a linear search over the constant tables of names.h, and joins
 * the same tables into comma-separated lists. A compile-time check ties the input table's order to
 * the library's ids.
 */
#include "names.h"

#include "input_ids.h"

namespace devsim {

namespace {

// The names go with the library's inputs, one for one and in slot order.
constexpr bool NamesFollowTheInputIds() {
    // The counts are compared first, so that the loop can't index past the end of either array.
    if (sizeof kInputNames / sizeof kInputNames[0] != krninput::kButtonCount) return false;
    std::size_t analog = 0;
    for (std::size_t i = 0; i < krninput::kButtonCount; ++i) {
        if (kInputNames[i].id != krninput::kButtonIds[i]) return false;
        if (kInputNames[i].analog) {
            // Analog inputs are also counted in their own order: thumbstick (16) must be
            // kAnalogIds[0] and trigger (17) kAnalogIds[1].
            if (analog >= krninput::kAnalogCount || krninput::kAnalogIds[analog] != kInputNames[i].id) return false;
            ++analog;
        }
    }
    return analog == krninput::kAnalogCount;
}
static_assert(NamesFollowTheInputIds(), "kInputNames must name the inputs of input_ids.h in their order");

}  // namespace

int DeviceIndex(std::string_view name) {
    for (int d = 0; d < kDeviceCount; ++d)
        if (name == kDeviceNames[d]) return d;
    return -1;
}

const InputName* FindInput(int id) {
    // An id is not an index: 16 follows 9 and stands in slot 10, hence the search.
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
        // With analogOnly the list is "thumbstick (16), trigger (17)".
        if (analogOnly && !input.analog) continue;
        out += (out.empty() ? "" : ", ") + std::string(input.name) + " (" + std::to_string(input.id) + ")";
    }
    return out;
}

}  // namespace devsim
