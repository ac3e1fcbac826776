// The baselines of the query figures: what a query would cost if it were
// nothing but locking an uncontended std::mutex and copying its bytes, or
// nothing but the copy itself. Kept in a file of their own so that the
// compiler can't fold them into the measuring loop, as it can't fold the
// library's exported functions either.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// Locks the baseline mutex, copies N bytes of the baseline state to
// `destination`, unlocks. Instantiated for 1, 4, 8, 32 and 528 bytes.
template <std::size_t N>
void LockedCopy(void* destination);

// Copies N bytes of a state nobody writes, with no lock: the least any
// reader that hands out a copy must do. Instantiated for 528 bytes.
template <std::size_t N>
void PlainCopy(void* destination);

// Locks the baseline mutex, looks at the length of an empty queue, unlocks:
// what polling an empty queue must do, and nothing it need not (no copy).
std::uint8_t LockedEmptyCheck();

// Locks the baseline mutex and replaces the 728-byte baseline state, as the
// loop does when it applies a reply.
void LockedApply(const void* reply);

// Does nothing, out of line: the cost of the measuring loop itself.
void Nothing();

extern template void LockedCopy<1>(void*);
extern template void LockedCopy<4>(void*);
extern template void LockedCopy<8>(void*);
extern template void LockedCopy<32>(void*);
extern template void LockedCopy<528>(void*);
extern template void PlainCopy<528>(void*);

}  // namespace bench
