// The kernel's struct sched_attr in its first version, which every kernel
// that has sched_setattr takes (its own header clashes with the C
// library's). Shared by the page server's thread and the test that reads the
// thread's scheduling back.
#pragma once

#include <cstdint>

namespace krnui {

struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48, "SCHED_ATTR_SIZE_VER0");

}  // namespace krnui
