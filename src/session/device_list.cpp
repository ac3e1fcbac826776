/*
 * One scanner pulls bytes through a function pointer and an opaque context, so the same token
 * rules serve text in memory and an open file. Both adapters report the end of their source as -1,
 * which no byte value can equal. The scan holds one token at a time and stops as soon as the
 * answer is known.
 */
#include "session/device_list.h"

#include <cstdio>
#include <cstring>

namespace krn {
namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The token has no terminator, so lengths are compared first: "dev" fails there, and memcmp stays
// inside both texts.
bool IsListWord(const char* token, std::size_t length) {
    static const char* const kWords[] = {"List", "of", "devices", "attached", "device"};
    for (const char* word : kWords) {
        if (std::strlen(word) == length && std::memcmp(word, token, length) == 0) return true;
    }
    return false;
}

struct MemorySource {
    const char* at;
    const char* end;
};

int NextFromMemory(void* context) {
    auto* source = static_cast<MemorySource*>(context);
    if (source->at == source->end) return -1;
    // Without the cast, a 0xFF byte would read as -1 where char is signed and end the scan early.
    return static_cast<unsigned char>(*source->at++);
}

int NextFromFile(void* context) {
    int c = std::fgetc(static_cast<std::FILE*>(context));
    return c == EOF ? -1 : c;
}

}  // namespace

bool DeviceListNamesDevice(ByteSource next, void* context) {
    char token[kDeviceListTokenMax + 1];
    int c = next(context);
    for (;;) {
        while (c != -1 && IsSpace(c)) c = next(context);
        // Tested only between tokens, so a last token without a line break is still judged first.
        if (c == -1) return false;
        std::size_t length = 0;
        while (c != -1 && !IsSpace(c)) {
            // A token longer than the buffer is no list word: it names a
            // device, and the rest of it need not be read.
            if (length == kDeviceListTokenMax) return true;
            token[length++] = static_cast<char>(c);
            c = next(context);
        }
        // "List of devices attached" alone runs to the end and gives false; a following "abc
        // device" gives true at "abc".
        if (!IsListWord(token, length)) return true;
    }
}

bool DeviceListTextNamesDevice(const char* text, std::size_t length) {
    MemorySource source{text, text + length};
    return DeviceListNamesDevice(NextFromMemory, &source);
}

bool CheckDeviceListFile(const char* listPath, const char* logPath) {
    std::FILE* list = std::fopen(listPath, "r");
    if (list == nullptr) {
        std::FILE* log = std::fopen(logPath, "a");
        if (log != nullptr) {
            std::fputs("open adb usb devices information fail.\n", log);
            std::fputs("\n", log);
            std::fclose(log);
        }
        return false;
    }
    bool found = DeviceListNamesDevice(NextFromFile, list);
    std::fclose(list);
    return found;
}

}  // namespace krn
