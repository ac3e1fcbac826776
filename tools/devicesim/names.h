// The names a control message gives the devices and a controller's inputs:
// one table for the page, the HTTP control API, the clients and the docs
// (tools/devicesim/SCENARIO.md states it). Devices go by name only: the
// library numbers them 1 to 3 and the replies' records 0 to 2, so a bare
// number in a script could mean either.
#pragma once

#include <string>
#include <string_view>

namespace devsim {

inline constexpr int kDeviceCount = 3;
// By the index of the device's pose record: the headset, controller 0,
// controller 1 (library device types 1, 2, 3).
inline constexpr const char* kDeviceNames[kDeviceCount] = {"headset", "controller0", "controller1"};

struct InputName {
    int id;            // what the host queries
    const char* name;  // what a control message may say instead
    bool analog;       // also touched and an axis, besides pressed
};
// Buttons 0-9, then the thumbstick (16) and the trigger (17).
inline constexpr InputName kInputNames[] = {
    {0, "menu", false},      {1, "primary", false},    {2, "secondary", false},  {3, "grip", false},
    {4, "system", false},    {5, "thumbrest", false},  {6, "dpad_up", false},    {7, "dpad_down", false},
    {8, "dpad_left", false}, {9, "dpad_right", false}, {16, "thumbstick", true}, {17, "trigger", true},
};

// The device's index (0-2) for its name; -1 for any other text.
int DeviceIndex(std::string_view name);
// The input's entry for an id or a name; nullptr for neither.
const InputName* FindInput(int id);
const InputName* FindInput(std::string_view name);
// "headset, controller0, controller1"
std::string DeviceNameList();
// "menu (0), primary (1), ..." for the inputs that are analog (or all).
std::string InputNameList(bool analogOnly);

}  // namespace devsim
