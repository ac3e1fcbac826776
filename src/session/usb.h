// The USB preparation of start-up: the debug bridge's device list and its
// port forward.
#pragma once

#include <atomic>
#include <cstdint>

namespace krn {

// How long one debug-bridge command may run: long enough for the bridge's
// server to start for the first time. A command still running then is ended
// with every process it started, and start-up goes on as after a failed
// command. Fixed; only the library's test variant ever changes it.
inline constexpr unsigned kCommandBoundMs = 20000;
extern std::atomic<unsigned> commandBoundMs;

// Lists the attached devices and, when the list names one, forwards local
// port 5000 to the device. Returns KRN_INIT_OK with the server's address and
// port, KRN_INIT_NO_USB_DEVICE, or KRN_INIT_NO_REPLY when the forward failed
// (it ended with a non-zero exit status, was stopped at its bound, or could
// not run).
int PrepareUsbServer(std::uint32_t* addressNetworkOrder, std::uint16_t* port);

}  // namespace krn
