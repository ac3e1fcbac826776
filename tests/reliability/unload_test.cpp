// Unloading the library: right after shut-down, while its loop may still be
// winding down, and in the middle of a session, the host must not crash.
// This test links no library and loads it itself, so that its unload drops
// the last reference the host holds.
#include "baseline.h"
#include "process_probe.h"
#include "stamped.h"
#include "states.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

struct Library {
    void* handle = nullptr;
    void (*setPrintCallback)(PrintCallback) = nullptr;
    std::int32_t (*init)(std::int32_t, const char*) = nullptr;
    void (*quit)() = nullptr;
    std::uint8_t (*connected)(std::int32_t) = nullptr;

    bool Load() {
        std::string error;
        handle = reltest::LoadSharedLibrary(KRN_LIBRARY_FILE, &error);
        if (handle == nullptr) {
            ADD_FAILURE() << "cannot load " << KRN_LIBRARY_FILE << ": " << error;
            return false;
        }
        Find(&setPrintCallback, "SetPrintCallback");
        Find(&init, "KRN_Init_S");
        Find(&quit, "KRN_Quit_S");
        Find(&connected, "KRN_IsDeviceConnected_S");
        bool found = setPrintCallback && init && quit && connected;
        EXPECT_TRUE(found) << "an export is missing";
        if (found) setPrintCallback(reltest::TallyText);
        return found;
    }
    void Unload() {
        EXPECT_TRUE(reltest::UnloadSharedLibrary(handle));
        handle = nullptr;
    }

private:
    template <typename F>
    void Find(F* function, const char* name) {
        *function = reinterpret_cast<F>(reltest::FindSymbol(handle, name));
    }
};

// One whole load, session and unload, so that what the network layer and the
// loader keep for good is in the counts taken after it.
reltest::Baseline WarmUp(krntest::TestServer& server) {
    Library library;
    if (!library.Load()) return {0, 0};
    std::uint64_t ended = reltest::Tally().receiveQuit.load();
    EXPECT_EQ(library.init(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    std::size_t threadsWithLoop = reltest::ThreadCount();
    library.quit();
    EXPECT_TRUE(reltest::WaitForCount(reltest::Tally().receiveQuit, ended + 1, reltest::kWaitMs));
    library.Unload();
    return reltest::TakeBaselineAfterLoop(threadsWithLoop);
}

TEST(Unload, RightAfterShutDownOverAndOver) {
    const std::uint64_t cycles = reltest::EnvCount("KRN_UNLOAD_CYCLES", 50);
    krntest::TestServer server;
    server.KeepRequests(false);
    server.SetState(krntest::MakeState(9));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    reltest::Baseline baseline = WarmUp(server);
    std::uint64_t ended = reltest::Tally().receiveQuit.load();

    for (std::uint64_t i = 0; i < cycles; ++i) {
        Library library;
        ASSERT_TRUE(library.Load());
        ASSERT_EQ(library.init(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK) << "cycle " << i;
        EXPECT_EQ(library.connected(KRN_DEVICE_HEADSET), 1);
        library.quit();
        // At once: the loop is still winding down inside the library.
        library.Unload();
    }
    // The loops' last texts reach this program's callback, which outlives
    // every unload.
    EXPECT_TRUE(reltest::WaitForCount(reltest::Tally().receiveQuit, ended + cycles, reltest::kWaitMs));
    reltest::ExpectBackTo(baseline);
    std::printf("%llu load/start-up/shut-down/unload cycles\n", static_cast<unsigned long long>(cycles));
}

TEST(Unload, DuringAnActiveSession) {
    krntest::TestServer server;
    server.KeepRequests(false);
    server.SetState(krntest::MakeState(10));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    reltest::Baseline baseline = WarmUp(server);
    std::uint64_t ended = reltest::Tally().receiveQuit.load();

    Library library;
    ASSERT_TRUE(library.Load());
    ASSERT_EQ(library.init(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    library.Unload();  // no shut-down: the session goes on

    // The loop goes on in a library that stays mapped under it.
    std::uint64_t seen = server.WholeRepliesSent();
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.WholeRepliesSent() >= seen + 20; }, reltest::kWaitMs));

    // Loaded again it is the same library, its session still active, and
    // can be ended.
    Library again;
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.connected(KRN_DEVICE_HEADSET), 1) << "not the library whose session ran on";
    again.quit();
    EXPECT_TRUE(reltest::WaitForCount(reltest::Tally().receiveQuit, ended + 1, reltest::kWaitMs));
    again.Unload();
    reltest::ExpectBackTo(baseline);
}

// A plug-in host that loads the library for each session, and one that
// loads it and never starts one: every load and unload gives back what it
// took, so that the two-thousandth is like the first. Before the library's
// locks and thread values went onto the system's own primitives, the
// threading layer linked into the DLL took a thread-local index at each load
// that nothing gave back: the fresh index rose by one a cycle, and at about
// the 1,085th cycle the process ran out and the next load aborted.
TEST(Unload, TwoThousandLoadsWithAndWithoutASessionThenOneMore) {
    const std::uint64_t cycles = reltest::EnvCount("KRN_RELOAD_CYCLES", 2000);
    // One cycle in this many holds a session; the others load, install the
    // callback, ask one query and unload.
    constexpr std::uint64_t kSessionEvery = 20;
    krntest::TestServer server;
    server.KeepRequests(false);
    server.SetState(krntest::MakeState(11));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    WarmUp(server);
    std::uint64_t ended = reltest::Tally().receiveQuit.load();
    const std::uint64_t firstIndex = reltest::FreshThreadLocalIndex();

    std::uint64_t sessions = 0;
    for (std::uint64_t i = 0; i < cycles; ++i) {
        Library library;
        ASSERT_TRUE(library.Load()) << "cycle " << i;
        if (i % kSessionEvery == 0) {
            ASSERT_EQ(library.init(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK) << "cycle " << i;
            ++sessions;
            library.quit();
        } else {
            EXPECT_EQ(library.connected(KRN_DEVICE_HEADSET), 0);
        }
        library.Unload();
        // A slot kept per cycle shows at once, long before the last runs
        // out. After a session the DLL goes only once its loop has ended,
        // which holds a reference on it until then.
        ASSERT_TRUE(
            krntest::WaitUntil([&] { return reltest::FreshThreadLocalIndex() == firstIndex; }, reltest::kWaitMs))
            << "a thread-local index kept by cycle " << i << ": " << reltest::FreshThreadLocalIndex() << " against "
            << firstIndex;
    }
    EXPECT_TRUE(reltest::WaitForCount(reltest::Tally().receiveQuit, ended + sessions, reltest::kWaitMs));

    Library last;
    ASSERT_TRUE(last.Load());
    ASSERT_EQ(last.init(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_EQ(last.connected(KRN_DEVICE_HEADSET), 1);
    last.quit();
    EXPECT_TRUE(reltest::WaitForCount(reltest::Tally().receiveQuit, ended + sessions + 1, reltest::kWaitMs));
    last.Unload();
    std::printf("%llu load/unload cycles, %llu of them with a session\n", static_cast<unsigned long long>(cycles),
                static_cast<unsigned long long>(sessions));
}

}  // namespace
