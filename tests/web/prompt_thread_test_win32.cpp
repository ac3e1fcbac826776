// The page server's thread asks to run above the normal priority, within the
// process's class, and nothing more.
#include "prompt_thread.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

namespace {

TEST(PromptThread, AboveNormalWithinTheClass) {
    DWORD classBefore = GetPriorityClass(GetCurrentProcess());
    std::thread([] {
        ASSERT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        krnui::PreferPromptWakeUps();
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
    }).join();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), classBefore);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

}  // namespace
