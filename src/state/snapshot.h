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

namespace krn {

// Replaces the published reply. Only the loop of the current session calls
// it, with stateLock held (which keeps a loop that outlived its session out).
void PublishSnapshot(const SimulatorState& reply);

// Copies `length` bytes at `offset` of the published reply into `out`, all
// from one reply. Any thread, no lock.
void ReadSnapshot(std::size_t offset, std::size_t length, void* out);

// One field of the published reply, e.g.
//   ReadSnapshotField<std::uint8_t>(offsetof(SimulatorState, eventPending)).
template <typename T>
T ReadSnapshotField(std::size_t offset) {
    T value;
    ReadSnapshot(offset, sizeof value, &value);
    return value;
}

}  // namespace krn
