// Thread and handle counts before and after a run of sessions: the host must
// get back to where it started.
#pragma once

#include "process_probe.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace reltest {

// Threads and handles of the network layer and the test server come and go
// at first use; counts are taken after one whole session.
struct Baseline {
    std::size_t threads;
    std::size_t handles;
};

// Counts taken once the session's receive thread is gone: `threadsWithLoop`
// is the count taken while that session ran. Its text comes a little before
// the thread has left, so counts taken at the text could hide one leaked
// thread behind the one still on its way out.
inline Baseline TakeBaselineAfterLoop(std::size_t threadsWithLoop) {
    bool gone = krntest::WaitUntil([&] { return reltest::ThreadCount() < threadsWithLoop; }, 30000);
    EXPECT_TRUE(gone) << "the warm-up session's receive thread did not end (" << reltest::ThreadCount() << " threads, "
                      << threadsWithLoop << " while it ran)";
    return {reltest::ThreadCount(), reltest::HandleCount()};
}

// Waits until no more threads and handles are open than at `baseline`: the
// last receive thread may still be on its way out when its text arrives.
inline void ExpectBackTo(const Baseline& baseline) {
    // Counting handles may be slow (a walk of the system's handle table),
    // so not every millisecond.
    bool back = false;
    for (int i = 0; i < 300 && !back; ++i) {
        if (i > 0) krntest::WaitUntil([] { return false; }, 100);
        back = reltest::ThreadCount() <= baseline.threads &&
               reltest::HandleCount() <= baseline.handles + reltest::HandleSlack();
    }
    EXPECT_TRUE(back) << "threads " << reltest::ThreadCount() << " (at start " << baseline.threads << "), handles "
                      << reltest::HandleCount() << " (at start " << baseline.handles << ")";
}

}  // namespace reltest
