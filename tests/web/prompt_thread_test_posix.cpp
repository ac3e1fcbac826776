// The page server's thread asks for a short time slice and keeps everything
// else of its scheduling as it was: a request that wrote nice 0 back would
// fail for a tool started with nice, or, run as root, quietly take a larger
// share of the machine.
#include "prompt_thread.h"
#include "sched_attr_linux.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace {

using krnui::SchedAttr;

SchedAttr Current() {
    SchedAttr attr{};
    EXPECT_EQ(syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0), 0);
    return attr;
}

TEST(PromptThread, ShortSliceSameNiceAndPolicy) {
    // On a thread of its own: the test process's main thread stays as it is.
    std::thread([] {
        pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(self), 5), 0);  // anyone may lower their own
        SchedAttr before = Current();
        ASSERT_EQ(before.nice, 5);

        krnui::PreferPromptWakeUps();

        SchedAttr after = Current();
        EXPECT_EQ(after.nice, 5);
        EXPECT_EQ(after.policy, before.policy);
        // Kernels that have custom slices report the slice in force (a few
        // ms by default); older ones report none and ignore the request.
        if (before.runtime != 0) {
            EXPECT_EQ(after.runtime, 100000u);
        }
    }).join();
}

}  // namespace
