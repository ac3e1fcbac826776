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
    slot.sequence.store(sequence + 2, std::memory_order_release);
    KRN_TEST_POINT(BeforePublish, nullptr);
    published.store(next, std::memory_order_release);
}

void ReadSnapshot(std::size_t offset, std::size_t length, void* out) {
    KRN_ASSERT(offset + length <= sizeof(SimulatorState));
    std::size_t first = offset / 8;
    std::size_t last = (offset + length + 7) / 8;  // one past
    // Whole words go straight to the caller (the pose records); a field
    // inside a word goes through a copy of the words around it.
    bool aligned = offset % 8 == 0 && length % 8 == 0;
    std::uint64_t around[kWords];
    auto* words = aligned ? static_cast<unsigned char*>(out) : reinterpret_cast<unsigned char*>(around + first);
    const std::size_t middle = first + (last - first) / 2;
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
        // Two words a turn: the loop's own steps otherwise cost as much as
        // the loads, and the pose query is this copy and little else.
        std::size_t i = first;
        for (; i + 2 <= last; i += 2) {
            if (i == middle || i + 1 == middle) KRN_TEST_POINT(ReadMidCopy, nullptr);
            std::uint64_t a = slot.words[i].load(std::memory_order_relaxed);
            std::uint64_t b = slot.words[i + 1].load(std::memory_order_relaxed);
            std::memcpy(words + (i - first) * 8, &a, 8);
            std::memcpy(words + (i - first) * 8 + 8, &b, 8);
        }
        if (i < last) {
            if (i == middle) KRN_TEST_POINT(ReadMidCopy, nullptr);
            std::uint64_t word = slot.words[i].load(std::memory_order_relaxed);
            std::memcpy(words + (i - first) * 8, &word, 8);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) == before) break;
    }
    if (!aligned) std::memcpy(out, reinterpret_cast<const unsigned char*>(around) + offset, length);
}

}  // namespace krn
