// The Korrin library as this runtime uses it: loaded at run time (beside the
// runtime, or KORRIN_LIBRARY), its twelve functions, and where to connect.
#pragma once

#include "Korrin_Simulator.h"

#include <string>

namespace krnxr {

struct KorrinApi {
    decltype(&SetPrintCallback) setPrintCallback;
    decltype(&KRN_Init_S) init;
    decltype(&KRN_Quit_S) quit;
    decltype(&KRN_GetSyncPose_S) getSyncPose;
    decltype(&KRN_GetInputButtonState_S) button;
    decltype(&KRN_GetInputTouchState_S) touch;
    decltype(&KRN_GetInputAnalogAxis_S) axis;
    decltype(&KRN_IsDeviceConnected_S) connected;
    decltype(&KRN_GetDegreeOfFreedom_S) degreeOfFreedom;
    decltype(&KRN_GetDeviceBatteryPercentage_S) battery;
    decltype(&KRN_GetParameters_S) parameters;
    decltype(&KRN_PollEventQueue_S) pollEvent;
};

// Loads the library once per process; null (and `error`) when it can't.
const KorrinApi* Korrin(std::string& error);
// The loaded library, or null before a successful Korrin().
const KorrinApi* LoadedKorrin();

// Where the runtime connects: the network at `address`, or USB.
struct Connection {
    bool usb = false;
    std::string address;
    std::string source;  // the setting that chose it, for the messages
    std::string error;   // a configuration that can't be used; nothing else is set
};

// The choice from KORRIN_ADDRESS, KORRIN_USB and the text of
// korrin_openxr.conf.json ("" when there is none), in that order of
// precedence; without any, the simulator's default address 127.0.0.1.
// The file is a JSON object: {"address": "192.168.1.40"} or {"usb": true}.
Connection ChooseConnection(const std::string& envAddress, const std::string& envUsb, const std::string& confText);

// Why a start-up failed, for the application: what went wrong by the
// library's result `rc`, where it was tried, the setting it came from
// (`from`) and what the library said meanwhile.
std::string InitFailureText(int32_t rc, const Connection& c, const std::string& from, std::string said);

// Lock rule: these two take the session lock of korrin.cpp, never the
// runtime's; EnsureKorrinSession waits for the device and must be called
// without the runtime's lock.

// Starts the library's session when none is active, as chosen by the
// environment and the configuration file. True when the device answers;
// otherwise `error` says why: the setting that can't be used, or the
// address tried, the setting that gave it and what the library said.
bool EnsureKorrinSession(std::string& error);
// Ends the library's session if this runtime started one.
void EndKorrinSession();

}  // namespace krnxr
