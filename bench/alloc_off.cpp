// Sanitizer builds: the sanitizer owns malloc, so nothing is counted here.
#include "bench_os.h"

namespace bench {

void SetThreadRole(Role) {}

bool StartAllocationCounting(std::string* scope) {
    if (scope) *scope = "not counted in a sanitizer build (the sanitizer replaces malloc)";
    return false;
}

std::uint64_t Allocations(Role) { return 0; }

}  // namespace bench
