#include "prompt_thread.h"

#ifdef __linux__
#include <sched.h>

#include "sched_attr_linux.h"

#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace krnui {

void PreferPromptWakeUps() {
#ifdef __linux__
    // A short time slice (Linux 6.12 and later): the scheduler then lets the
    // thread preempt a task that has run its share as soon as it wakes,
    // instead of after that task's slice of about 3 ms. Any user may ask it
    // for a thread of the normal policy. The nice value and the
    // reset-on-fork mark are read first and written back as they were:
    // asking with another nice value would need a privilege (or, with one,
    // change the thread's share). Older kernels ignore the slice.
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
    if (attr.policy != SCHED_OTHER) return;       // chosen by whoever started the tool
    constexpr std::uint64_t kSliceNs = 100000;    // the least the kernel takes
    constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK
    attr.size = sizeof attr;
    attr.runtime = kSliceNs;
    attr.flags &= kResetOnFork;
    syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

}  // namespace krnui
