/*
 * Names the kernel's socket table where it opens, else yields no path.
 */
#include "tcp_table.h"

#include <fstream>

namespace sessiontest {

std::string LinuxTcpTablePath() { return std::ifstream("/proc/net/tcp").good() ? "/proc/net/tcp" : ""; }

}  // namespace sessiontest
