#include "baseline_ops.h"

#include <cstring>
#include <mutex>

namespace bench {

namespace {
std::mutex baselineLock;
unsigned char baselineState[728];
}  // namespace

template <std::size_t N>
void LockedCopy(void* destination) {
    std::lock_guard<std::mutex> guard(baselineLock);
    std::memcpy(destination, baselineState, N);
}

void LockedApply(const void* reply) {
    std::lock_guard<std::mutex> guard(baselineLock);
    std::memcpy(baselineState, reply, sizeof baselineState);
}

void Nothing() {}

template void LockedCopy<1>(void*);
template void LockedCopy<4>(void*);
template void LockedCopy<8>(void*);
template void LockedCopy<32>(void*);
template void LockedCopy<528>(void*);

}  // namespace bench
