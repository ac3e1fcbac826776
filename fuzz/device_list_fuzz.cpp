// The device-list check on arbitrary list contents: very long tokens, NUL
// bytes, every kind of white space. Its answer must match a tokenizer written
// here in the plainest way, both on the bytes in memory and through the file
// that start-up actually reads.
#include "session/device_list.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string scratchDir;
std::string listPath;
std::string logPath;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "device-list oracle: %s\n", what);
    std::abort();
}

// White space as the C library's text input sees it in the "C" locale.
bool IsWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits the bytes into whole tokens and looks for one that is none of the
// heading and state words.
bool ReferenceNamesDevice(const std::uint8_t* data, std::size_t size) {
    static const char* const kWords[] = {"List", "of", "devices", "attached", "device"};
    std::size_t i = 0;
    while (i < size) {
        while (i < size && IsWhiteSpace(data[i])) ++i;
        if (i == size) break;
        std::size_t start = i;
        while (i < size && !IsWhiteSpace(data[i])) ++i;
        std::string token(reinterpret_cast<const char*>(data + start), i - start);
        bool listWord = false;
        for (const char* word : kWords) listWord = listWord || token == word;
        if (!listWord) return true;
    }
    return false;
}

std::string ReadAll(const std::string& path) {
    std::string contents;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[256];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) contents.append(chunk, n);
        std::fclose(f);
    }
    return contents;
}

void RemoveScratch() {
    std::remove(listPath.c_str());
    std::remove(logPath.c_str());
    rmdir(scratchDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The list is rewritten for every input: in memory (/dev/shm) that costs
    // a fraction of what it costs on disk.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/krn_device_list_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Fail("no scratch directory");
    scratchDir = pattern;
    listPath = scratchDir + "/usb_dev_info.txt";
    logPath = scratchDir + "/DllMsgLog.h";
    std::atexit(RemoveScratch);

    // The list that can't be opened: no device, and the log gains the line
    // and an empty line each time, after what it held.
    if (krn::CheckDeviceListFile(listPath.c_str(), logPath.c_str())) Fail("missing list names a device");
    if (krn::CheckDeviceListFile(listPath.c_str(), logPath.c_str())) Fail("missing list names a device");
    const std::string once = "open adb usb devices information fail.\n\n";
    if (ReadAll(logPath) != once + once) Fail("failure log is not the two lines, twice");
    std::remove(logPath.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool expected = ReferenceNamesDevice(data, size);

    // A copy of exactly `size` bytes, so that a read past the end is caught.
    char* text = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(text, data, size);
    const bool inMemory = krn::DeviceListTextNamesDevice(text, size);
    std::free(text);
    if (inMemory != expected) Fail(expected ? "in memory: missed a device" : "in memory: named a device");

    std::FILE* list = std::fopen(listPath.c_str(), "wb");
    if (list == nullptr) Fail("can't write the list");
    if (size != 0 && std::fwrite(data, 1, size, list) != size) Fail("can't write the list");
    std::fclose(list);
    const bool fromFile = krn::CheckDeviceListFile(listPath.c_str(), logPath.c_str());
    if (fromFile != expected) Fail(expected ? "from file: missed a device" : "from file: named a device");
    // A list that opens writes nothing to the log.
    if (access(logPath.c_str(), F_OK) == 0) Fail("an open list wrote the failure log");
    return 0;
}
