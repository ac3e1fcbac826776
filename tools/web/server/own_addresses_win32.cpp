// This machine's host name and IPv4 addresses, from gethostname and
// GetAdaptersAddresses.
#include "ui_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>

namespace krnui {

std::vector<std::string> OwnNamesAndAddresses() {
    std::vector<std::string> names;
    WSADATA data;
    // gethostname works only after Winsock has started. A successful start is paired with the
    // cleanup below; after a failed one the name is left out and the addresses are still tried.
    bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    char host[256] = {};
    if (started && gethostname(host, sizeof host - 1) == 0 && host[0]) names.push_back(host);
    if (started) WSACleanup();
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small the call writes the size it needs into `size`, and the next
    // round grows to that. The need can change between calls, so it gets three tries, not an
    // endless loop.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result =
            GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Any failure still returns the host name, if one was found.
    if (result != NO_ERROR) return names;
    // The adapter records and their addresses lie inside `buffer`, so it must not be resized
    // during this walk.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (!address || address->sa_family != AF_INET) continue;
            in_addr v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
            if ((ntohl(v4.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (!inet_ntop(AF_INET, &v4, text, sizeof text)) continue;
            if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
        }
    }
    return names;
}

}  // namespace krnui
