// No query allocates, not even the first one on a thread: a host may query
// from a real-time thread, or from a fresh thread each time. Each query is
// called once on a thread of its own, with the library loaded the way the
// OpenXR runtime and both bindings load it (LoadLibrary, dlopen), and every
// heap allocation that thread makes during the call is counted (the DLL's
// C runtime imports on Windows, malloc and its kin in the process on Linux:
// the bench's counters, bench/bench_os.h).
//
// Before the library's per-thread values moved onto the system's own slots
// (platform/thread.h), the event poll's mark of the announced record was a
// thread_local: emulated under MinGW, it made the first poll on each thread
// allocate 4 blocks; under dlopen, glibc's lazy thread-local storage made it
// allocate one.
#include "Korrin_Simulator.h"

#include "bench_os.h"
#include "process_probe.h"
#include "stamped.h"
#include "states.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Query {
    const char* name;
    std::function<void(void* library)> call;
};

template <typename F>
F Find(void* library, const char* name) {
    return reinterpret_cast<F>(reltest::FindSymbol(library, name));
}

const std::vector<Query>& Queries() {
    static const std::vector<Query> queries{
        {"KRN_PollEventQueue_S",
         [](void* library) {
             EventRecord record{};
             EXPECT_EQ(Find<std::uint8_t (*)(EventRecord*)>(library, "KRN_PollEventQueue_S")(&record), 1)
                 << "the first poll takes the queued event";
         }},
        {"KRN_GetSyncPose_S",
         [](void* library) {
             PoseRecord poses[3];
             Find<void (*)(std::int32_t, PoseRecord*, std::uint32_t)>(library, "KRN_GetSyncPose_S")(0, poses, 3);
         }},
        {"KRN_GetInputButtonState_S",
         [](void* library) {
             Find<std::uint8_t (*)(std::int32_t, std::int32_t)>(library, "KRN_GetInputButtonState_S")(
                 KRN_DEVICE_CONTROLLER_0, 16);
         }},
        {"KRN_GetInputTouchState_S",
         [](void* library) {
             Find<std::uint8_t (*)(std::int32_t, std::int32_t)>(library, "KRN_GetInputTouchState_S")(
                 KRN_DEVICE_CONTROLLER_1, 17);
         }},
        {"KRN_GetInputAnalogAxis_S",
         [](void* library) {
             Find<AxisValue (*)(std::int32_t, std::int32_t)>(library, "KRN_GetInputAnalogAxis_S")(
                 KRN_DEVICE_CONTROLLER_0, 16);
         }},
        {"KRN_IsDeviceConnected_S",
         [](void* library) {
             EXPECT_EQ(Find<std::uint8_t (*)(std::int32_t)>(library, "KRN_IsDeviceConnected_S")(KRN_DEVICE_HEADSET), 1);
         }},
        {"KRN_GetDegreeOfFreedom_S",
         [](void* library) {
             Find<std::int32_t (*)(std::int32_t)>(library, "KRN_GetDegreeOfFreedom_S")(KRN_DEVICE_HEADSET);
         }},
        {"KRN_GetDeviceBatteryPercentage_S",
         [](void* library) {
             Find<float (*)(std::int32_t)>(library, "KRN_GetDeviceBatteryPercentage_S")(KRN_DEVICE_CONTROLLER_0);
         }},
        {"KRN_GetParameters_S",
         [](void* library) {
             char name[64] = {};
             Find<std::uint32_t (*)(std::int32_t, const char*, char*, std::uint32_t)>(library, "KRN_GetParameters_S")(
                 KRN_DEVICE_CONTROLLER_1, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name);
         }},
        // Last, as it changes what the device is asked for: a query that
        // delivers a text ("Pose origin is changing!") on the host's thread.
        {"KRN_GetSyncPose_S naming another origin",
         [](void* library) {
             PoseRecord poses[3];
             Find<void (*)(std::int32_t, PoseRecord*, std::uint32_t)>(library, "KRN_GetSyncPose_S")(1, poses, 3);
         }},
    };
    return queries;
}

constexpr int kHostsError = 87;

TEST(QueryAllocation, TheFirstCallOfEveryQueryOnAFreshThreadAllocatesNothing) {
    std::string error;
    void* library = reltest::LoadSharedLibrary(KRN_LIBRARY_FILE, &error);
    ASSERT_NE(library, nullptr) << error;
    std::string scope;
    ASSERT_TRUE(bench::StartAllocationCounting(&scope)) << scope;

    krntest::TestServer server;
    server.KeepRequests(false);
    server.SetState(krntest::WithEvent(krntest::MakeState(12), 7));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    Find<void (*)(PrintCallback)>(library, "SetPrintCallback")(reltest::TallyText);
    ASSERT_EQ(Find<std::int32_t (*)(std::int32_t, const char*)>(library, "KRN_Init_S")(KRN_MODE_NETWORK,
                                                                                       server.Address().c_str()),
              KRN_INIT_OK);
    ASSERT_TRUE(reltest::WaitForCount(reltest::Tally().newEvent, 1, reltest::kWaitMs)) << "no event was queued";

    for (const Query& query : Queries()) {
        std::uint64_t allocations = 0;
        int lastError = 0;
        std::thread fresh([&] {
            bench::SetThreadRole(bench::Role::Baseline);
            std::uint64_t before = bench::Allocations(bench::Role::Baseline);
            // A host may read its own last error after a query: the query
            // leaves it as it was (the system's slots clear it when read).
            reltest::SetLastSystemError(kHostsError);
            query.call(library);
            lastError = reltest::LastSystemError();
            allocations = bench::Allocations(bench::Role::Baseline) - before;
        });
        fresh.join();
        EXPECT_EQ(allocations, 0u) << query.name << " allocated on its first call on a fresh thread (" << scope << ")";
        EXPECT_EQ(lastError, kHostsError) << query.name << " changed the thread's last error";
    }

    std::uint64_t ended = reltest::Tally().receiveQuit.load();
    Find<void (*)()>(library, "KRN_Quit_S")();
    EXPECT_TRUE(reltest::WaitForCount(reltest::Tally().receiveQuit, ended + 1, reltest::kWaitMs));
    EXPECT_TRUE(reltest::UnloadSharedLibrary(library));
}

}  // namespace
