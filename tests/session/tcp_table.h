// How many TCP connections of this machine sit in TIME_WAIT.
#pragma once

#include <cstdint>
#include <string>

namespace sessiontest {

// TIME_WAIT entries whose local or remote end is ip:port, or -1 where the
// system gives tests no way to list them.
int CountTimeWait(const std::string& ip, std::uint16_t port);

// Where this system lists its IPv4 TCP sockets in the Linux table format,
// or "" where it has no such table (one file per OS).
std::string LinuxTcpTablePath();

}  // namespace sessiontest
