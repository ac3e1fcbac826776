// The latest applied reply, published so that readers never wait.
//
// The loop writes each reply into one of three slots that no reader has been
// pointed at for a cycle, then points readers at it with one atomic store.
// A reader copies from the slot it was pointed at and checks that slot's
// sequence count: only a reader that stalls for two whole cycles in the
// middle of its copy sees the count move, and then it simply copies again
// from the newest slot. Neither side takes a lock, and every shared byte is
// read and written through atomic words, so there is no data race.
#pragma once

#include "Korrin_Simulator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krn {

// Replaces the published reply. Only the loop of the current session calls
// it, with stateLock held (which keeps a loop that outlived its session out).
void PublishSnapshot(const SimulatorState& reply);

// Copies the `count` whole words (8 bytes each) from word `first` of the
// published reply into `out`, all from one reply. Any thread, no lock. In
// whole words, so that the copy goes straight to `out`, with no second copy
// of a length known only at run time: a caller that wants bytes inside them
// (the render model name) picks them out itself.
void ReadSnapshotWords(std::size_t first, std::size_t count, void* out);

// The `length` (1 to 8) bytes at `offset` of the published reply, all from
// one reply, as the low bytes of a little-endian word (the rest are not
// defined). Any thread, no lock. Returned in a register rather than copied
// out: the small queries are this read and little else, and a copy of
// variable length would be a call of its own.
std::uint64_t ReadSnapshotSmall(std::size_t offset, std::size_t length);

// One field of the published reply, e.g.
//   ReadSnapshotField<std::uint8_t>(offsetof(SimulatorState, eventPending)).
template <typename T>
T ReadSnapshotField(std::size_t offset) {
    static_assert(sizeof(T) <= 8, "a field of at most one word; ReadSnapshotWords copies more");
    std::uint64_t bytes = ReadSnapshotSmall(offset, sizeof(T));
    T value;
    std::memcpy(&value, &bytes, sizeof value);
    return value;
}

}  // namespace krn
