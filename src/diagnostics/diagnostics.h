// Delivering the library's diagnostic texts to the host's callback.
#pragma once

namespace krn {

// Hands `text` to the installed callback, on the calling thread; drops it
// when none is installed. The callback pointer is read once per delivery.
void DeliverText(const char* text);
// Formats `format` with one signed decimal and delivers the result.
void DeliverFormatted(const char* format, int value);

}  // namespace krn
