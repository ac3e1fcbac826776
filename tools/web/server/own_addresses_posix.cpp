// This machine's host name and IPv4 addresses, from gethostname and
// getifaddrs.
#include "ui_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

namespace krnui {

std::vector<std::string> OwnNamesAndAddresses() {
    std::vector<std::string> names;
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
    // cut.
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) names.push_back(host);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* at = list; at; at = at->ifa_next) {
            // An interface without an address has a null ifa_addr.
            if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
            in_addr address = reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr;
            if ((ntohl(address.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (!inet_ntop(AF_INET, &address, text, sizeof text)) continue;
            if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
        }
        freeifaddrs(list);
    }
    return names;
}

}  // namespace krnui
