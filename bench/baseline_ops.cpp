/*
 * Supplies the least work a query or a reply can cost: one mutex guards the state and the queue
 * length, while the unlocked copy has a buffer of its own.
 */
#include "baseline_ops.h"

#include <cstring>
#include <mutex>

namespace bench {

namespace {
std::mutex baselineLock;
unsigned char baselineState[728];
std::size_t baselineQueueLength = 0;
unsigned char plainState[728];
}  // namespace

template <std::size_t N>
void LockedCopy(void* destination) {
    std::lock_guard<std::mutex> guard(baselineLock);
    std::memcpy(destination, baselineState, N);
}

template <std::size_t N>
void PlainCopy(void* destination) {
    std::memcpy(destination, plainState, N);
}

std::uint8_t LockedEmptyCheck() {
    std::lock_guard<std::mutex> guard(baselineLock);
    return baselineQueueLength != 0 ? 1 : 0;
}

void LockedApply(const void* reply) {
    std::lock_guard<std::mutex> guard(baselineLock);
    std::memcpy(baselineState, reply, sizeof baselineState);
}

void Nothing() {}

// The header only declares these templates, so a new size needs a line in both places, and N may
// not exceed 728.
template void LockedCopy<1>(void*);
template void LockedCopy<4>(void*);
template void LockedCopy<8>(void*);
template void LockedCopy<32>(void*);
template void LockedCopy<528>(void*);
template void PlainCopy<528>(void*);

}  // namespace bench
