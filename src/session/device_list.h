// The device-list check of USB start-up: does the debug bridge's list, as
// "adb devices" wrote it, name a device?
#pragma once

#include <cstddef>

namespace krn {

// Longest token kept whole; a longer one is read on in pieces and names a
// device anyway, since it is none of the heading and state words.
inline constexpr std::size_t kDeviceListTokenMax = 127;

// Next byte (0..255) from a source, or -1 at its end.
using ByteSource = int (*)(void* context);

// Scans whitespace-separated tokens and answers true at the first token that
// is none of "List", "of", "devices", "attached" and "device" (whole token,
// byte for byte). Tokens may hold any byte but white space, NUL included.
bool DeviceListNamesDevice(ByteSource next, void* context);
// The same over bytes in memory.
bool DeviceListTextNamesDevice(const char* text, std::size_t length);

// The check on the file itself. When the list can't be opened, it appends
// "open adb usb devices information fail." and an empty line to the log at
// `logPath`, and the answer is no device.
bool CheckDeviceListFile(const char* listPath, const char* logPath);

}  // namespace krn
