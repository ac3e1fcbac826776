#include "tcp_table.h"

#include <fstream>

namespace sessiontest {

// Windows offers tests no plain table of TIME_WAIT entries. Under Wine the
// host's own table is reachable through the drive that maps the host's root,
// and its sockets are the ones the library's Winsock calls create, so the
// check runs there; elsewhere it is skipped.
std::string LinuxTcpTablePath() {
    const char* path = "Z:\\proc\\net\\tcp";
    return std::ifstream(path).good() ? path : "";
}

}  // namespace sessiontest
