#include "session/usb.h"

#include "Korrin_Simulator.h"

#include "diagnostics/diagnostics.h"
#include "platform/command.h"
#include "platform/net.h"
#include "session/device_list.h"

#include <cstdio>

namespace krn {

std::atomic<unsigned> commandBoundMs{kCommandBoundMs};

namespace {

constexpr const char* kDeviceListFile = "usb_dev_info.txt";
constexpr std::uint16_t kUsbPort = 5000;

// Runs one debug-bridge command; the outcome, with the exit status in
// `*exitStatus` when it ended by itself.
CommandOutcome RunDebugBridge(const char* arguments, int* exitStatus) {
    unsigned bound = commandBoundMs.load();
    CommandOutcome outcome = RunProgram("adb", arguments, bound, exitStatus);
    if (outcome == CommandOutcome::ProgramNotFound) {
        DeliverText("adb not found on the search path\n");
    } else if (outcome == CommandOutcome::TimedOut) {
        DeliverFormatted("adb did not finish within %d ms and was stopped\n", static_cast<int>(bound));
    }
    return outcome;
}

}  // namespace

int PrepareUsbServer(std::uint32_t* addressNetworkOrder, std::uint16_t* port) {
    // A list left by an earlier start-up must not pass for this one's when
    // the command writes nothing: no file then reads as a failure.
    std::remove(kDeviceListFile);
    int exitStatus = 0;
    RunDebugBridge(" devices > usb_dev_info.txt", &exitStatus);
    if (!CheckDeviceListFile(kDeviceListFile, "DllMsgLog.h")) return KRN_INIT_NO_USB_DEVICE;
    ParseIpv4Address("127.0.0.1", addressNetworkOrder);
    // Without this session's forward, whatever else answers at the local
    // port (a forward that an earlier session left to another device,
    // another program) would pass for the device: no connection is tried.
    CommandOutcome forward = RunDebugBridge(" forward tcp:5000 tcp:8000", &exitStatus);
    if (forward != CommandOutcome::Ended) return KRN_INIT_NO_REPLY;
    if (exitStatus != 0) {
        DeliverFormatted("adb forward failed with exit code %d\n", exitStatus);
        return KRN_INIT_NO_REPLY;
    }
    *port = kUsbPort;
    return KRN_INIT_OK;
}

}  // namespace krn
