#include "state/snapshot.h"

#include "debug.h"
#include "test_points.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace krn {
namespace {

constexpr std::size_t kWords = (sizeof(SimulatorState) + 7) / 8;
static_assert(sizeof(SimulatorState) % 8 == 0, "the reply is a whole number of words");
constexpr std::uint32_t kSlots = 3;

// One copy of a reply. `sequence` is odd while the loop writes the slot.
struct alignas(64) SnapshotSlot {
    std::atomic<std::uint32_t> sequence;
    std::atomic<std::uint64_t> words[kWords];
};

// Zero at load: readers see the all-zero reply until the first publish.
SnapshotSlot slots[kSlots];
std::atomic<std::uint32_t> published{0};

// Runs `copy(slot)` on the published slot, again on the newest one each
// time, until a run has seen the words of one published reply and nothing
// else. The one reading protocol, shared by the copy of many words and the
// read of one field, which loads its word or two straight into registers.
template <typename Copy>
inline void ReadConsistently(Copy copy) {
    for (;;) {
        const std::uint32_t index = published.load(std::memory_order_acquire);
        KRN_TEST_POINT(ReadSlotChosen, nullptr);
        const SnapshotSlot& slot = slots[index];
        std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) continue;  // lapped while the loop rewrites it: take the newest
        // A reader that stalled since it chose the slot may find it already
        // holding, whole, the reply that the loop is about to publish; taken,
        // it would let a later query go back to the older published one.
        if (published.load(std::memory_order_acquire) != index) continue;
        copy(slot);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) == before) return;
    }
}

}  // namespace

void PublishSnapshot(const SimulatorState& reply) {
    std::uint32_t next = (published.load(std::memory_order_relaxed) + 1) % kSlots;
    SnapshotSlot& slot = slots[next];
    std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    KRN_ASSERT((sequence & 1u) == 0);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Orders the odd count before the words, for a reader that lapped us.
    std::atomic_thread_fence(std::memory_order_release);
    std::uint64_t word;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reply);
    for (std::size_t i = 0; i < kWords; ++i) {
        std::memcpy(&word, bytes + i * 8, 8);
        slot.words[i].store(word, std::memory_order_relaxed);
    }
    KRN_TEST_POINT(SlotWritten, nullptr);
    slot.sequence.store(sequence + 2, std::memory_order_release);
    KRN_TEST_POINT(BeforePublish, nullptr);
    published.store(next, std::memory_order_release);
}

void ReadSnapshotWords(std::size_t first, std::size_t count, void* out) {
    KRN_ASSERT(first + count <= kWords);
    const std::size_t middle = count / 2;
    ReadConsistently([&](const SnapshotSlot& slot) {
        // Two words a turn: the loop's own steps otherwise cost as much as
        // the loads, and the pose query is this copy and little else.
        const std::atomic<std::uint64_t>* from = slot.words + first;
        auto* to = static_cast<unsigned char*>(out);
        for (std::size_t pairs = count / 2; pairs != 0; --pairs, from += 2, to += 16) {
            if (pairs == count / 2 - middle / 2) KRN_TEST_POINT(ReadMidCopy, nullptr);
            std::uint64_t a = from[0].load(std::memory_order_relaxed);
            std::uint64_t b = from[1].load(std::memory_order_relaxed);
            std::memcpy(to, &a, 8);
            std::memcpy(to + 8, &b, 8);
        }
        if (count % 2 != 0) {
            if (middle == count - 1) KRN_TEST_POINT(ReadMidCopy, nullptr);
            std::uint64_t word = from[0].load(std::memory_order_relaxed);
            std::memcpy(to, &word, 8);
        }
    });
}

std::uint64_t ReadSnapshotSmall(std::size_t offset, std::size_t length) {
    KRN_ASSERT(length >= 1 && length <= 8 && offset + length <= sizeof(SimulatorState));
    const std::size_t first = offset / 8;
    const unsigned shift = static_cast<unsigned>(offset % 8) * 8;
    // A field that crosses a word boundary takes the next word too; one
    // that ends inside its word must not, as the last word has no next.
    const bool two = shift + length * 8 > 64;
    std::uint64_t low = 0, high = 0;
    ReadConsistently([&](const SnapshotSlot& slot) {
        KRN_TEST_POINT(ReadMidCopy, nullptr);
        low = slot.words[first].load(std::memory_order_relaxed);
        if (two) high = slot.words[first + 1].load(std::memory_order_relaxed);
    });
    // Little-endian words: the field's first byte is the lowest one left.
    return shift == 0 ? low : (low >> shift) | (high << (64 - shift));
}

}  // namespace krn
