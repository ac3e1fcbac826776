#include "session/diagnostics.h"

#include "state/state.h"

#include <cstdio>

extern "C" KRN_API void SetPrintCallback(PrintCallback callback) { krn::printCallback.store(callback); }

namespace krn {

void DeliverText(const char* text) {
    PrintCallback callback = printCallback.load();
    if (callback != nullptr) callback(text);
}

void DeliverFormatted(const char* format, int value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    DeliverText(text);
}

}  // namespace krn
