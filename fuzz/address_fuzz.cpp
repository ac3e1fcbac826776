// The address text of network start-up on arbitrary NUL-terminated text. An
// accepted text must be exactly four dot-separated decimal octets 0..255 with
// no leading zeros, must give those octets in network order, and must
// round-trip to itself; every such text must be accepted; a refused text
// leaves the address as it was.
#include "platform/net.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char* what, const char* text) {
    std::fprintf(stderr, "address oracle: %s: \"%s\"\n", what, text);
    std::abort();
}

// Dotted decimal in its one canonical spelling: four octets, each "0" or a
// digit 1-9 followed by at most two digits, value at most 255.
bool ReferenceParse(const char* text, std::uint8_t octets[4]) {
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return false;
            ++p;
        }
        if (*p < '0' || *p > '9') return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (value > 255) return false;
        octets[i] = static_cast<std::uint8_t>(value);
    }
    return *p == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text ends at the input's first NUL, or just after the input; the
    // copy holds nothing beyond the terminator, so a read past it is caught.
    const void* nul = std::memchr(data, '\0', size);
    std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
    char* text = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(text, data, length);
    text[length] = '\0';

    const std::uint32_t untouched = 0xA5C3E10Fu;
    std::uint32_t address = untouched;
    const bool accepted = krn::ParseIpv4Address(text, &address);

    std::uint8_t octets[4];
    const bool canonical = ReferenceParse(text, octets);
    if (accepted != canonical)
        Fail(accepted ? "accepted a text that isn't dotted decimal" : "refused a dotted-decimal text", text);

    if (accepted) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &address, sizeof bytes);  // network order: first octet first
        if (std::memcmp(bytes, octets, sizeof bytes) != 0) Fail("octets differ from the text", text);
        char again[16];
        std::snprintf(again, sizeof again, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        if (std::strcmp(again, text) != 0) Fail("does not round-trip", text);
        std::uint32_t second = untouched;
        if (!krn::ParseIpv4Address(again, &second) || second != address) Fail("round trip converts differently", text);
    } else if (address != untouched) {
        Fail("a refused text changed the address", text);
    }
    std::free(text);
    return 0;
}
