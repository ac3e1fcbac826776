// Sanitizer builds: the sanitizer intercepts the socket functions itself, so
// nothing is counted here.
#include "bench_os.h"

namespace bench {

bool StartSocketCallCounting(std::string* scope) {
    if (scope) *scope = "not counted in a sanitizer build (the sanitizer intercepts the socket functions)";
    return false;
}

std::vector<CallCount> SocketCalls(Role) { return {}; }

}  // namespace bench
