#include "tcp_table.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace sessiontest {

// The table lists every IPv4 socket of the network namespace, TIME_WAIT ones
// included, as "<address as 8 hex digits>:<port as 4 hex digits>", the
// address being the raw 32-bit value in little-endian host order; state 06
// is TIME_WAIT.
int CountTimeWait(const std::string& ip, std::uint16_t port) {
    std::string path = LinuxTcpTablePath();
    if (path.empty()) return -1;
    std::ifstream table(path);
    if (!table) return -1;
    unsigned a, b, c, d;
    if (std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return -1;
    char end[16];
    std::snprintf(end, sizeof end, "%02X%02X%02X%02X:%04X", d, c, b, a, static_cast<unsigned>(port));
    std::string line;
    std::getline(table, line);  // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        if (state == "06" && (local == end || remote == end)) ++count;
    }
    return count;
}

}  // namespace sessiontest
