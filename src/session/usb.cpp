#include "session/usb.h"

#include "Korrin_Simulator.h"

#include "platform/command.h"
#include "platform/net.h"
#include "session/device_list.h"
#include "session/diagnostics.h"

#include <cstdio>

namespace krn {

std::atomic<unsigned> commandBoundMs{kCommandBoundMs};

namespace {

constexpr const char* kDeviceListFile = "usb_dev_info.txt";
constexpr std::uint16_t kUsbPort = 5000;

void RunDebugBridge(const char* arguments) {
    unsigned bound = commandBoundMs.load();
    CommandOutcome outcome = RunProgram("adb", arguments, bound);
    if (outcome == CommandOutcome::ProgramNotFound) {
        DeliverText("adb not found on the search path\n");
    } else if (outcome == CommandOutcome::TimedOut) {
        DeliverFormatted("adb did not finish within %d ms and was stopped\n", static_cast<int>(bound));
    }
}

}  // namespace

int PrepareUsbServer(std::uint32_t* addressNetworkOrder, std::uint16_t* port) {
    // A list left by an earlier start-up must not pass for this one's when
    // the command writes nothing: no file then reads as a failure.
    std::remove(kDeviceListFile);
    RunDebugBridge(" devices > usb_dev_info.txt");
    if (!CheckDeviceListFile(kDeviceListFile, "DllMsgLog.h")) return KRN_INIT_NO_USB_DEVICE;
    ParseIpv4Address("127.0.0.1", addressNetworkOrder);
    RunDebugBridge(" forward tcp:5000 tcp:8000");
    *port = kUsbPort;
    return KRN_INIT_OK;
}

}  // namespace krn
