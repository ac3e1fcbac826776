// Start-up and shut-down over and over: every loop ends, one loop runs at a
// time, and no thread, handle or socket is left behind.
#include "baseline.h"
#include "process_probe.h"
#include "stamped.h"
#include "states.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {

using krntest::Fault;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One start-up; checks that exactly the loops of earlier start-ups have
// ended, or end at once (each ends with "receive thread Quit!"), which
// after result 4 includes this start-up's own loop.
class StartUps {
public:
    StartUps() : before_(reltest::Tally().receiveQuit.load()) {}
    std::int32_t Start(const std::string& address) {
        std::int32_t result = KRN_Init_S(KRN_MODE_NETWORK, address.c_str());
        if (result == KRN_INIT_OK || result == KRN_INIT_NO_REPLY) ++loops_;
        // Neither start-up nor shut-down waits for a loop (one may be in a host
        // callback that waits for this thread); a loop whose session is over
        // ends by itself, at once here, where the callback returns at once.
        std::uint64_t expected = result == KRN_INIT_OK ? loops_ - 1 : loops_;
        reltest::WaitForCount(reltest::Tally().receiveQuit, before_ + expected, reltest::kWaitMs);
        std::uint64_t ended = reltest::Tally().receiveQuit.load() - before_;
        if (ended < expected && mismatches_++ == 0) {
            ADD_FAILURE() << "start-up " << loops_ << " returned " << result << " with " << ended << " loops ended of "
                          << loops_ << " started";
        }
        return result;
    }
    // One whole session first, so that what the network layer and the test
    // server keep for good is already in the baseline taken after it.
    void WarmUp(const std::string& address, reltest::Baseline* baseline) {
        ASSERT_EQ(Start(address), KRN_INIT_OK);
        std::size_t threadsWithLoop = reltest::ThreadCount();
        KRN_Quit_S();
        ASSERT_TRUE(AllEnded());
        *baseline = reltest::TakeBaselineAfterLoop(threadsWithLoop);
    }
    std::uint64_t Loops() const { return loops_; }
    bool AllEnded() const {
        return reltest::WaitForCount(reltest::Tally().receiveQuit, before_ + loops_, reltest::kWaitMs);
    }

private:
    std::uint64_t before_;
    std::uint64_t loops_ = 0;
    std::uint64_t mismatches_ = 0;
};

TEST(Lifecycle, ManyStartUpsAndShutDownsAgainstALiveServer) {
    const std::uint64_t cycles = reltest::EnvCount("KRN_LIFECYCLE_CYCLES", 2000);
    reltest::CountTexts();
    krntest::TestServer server;
    server.KeepRequests(false);
    server.SetState(krntest::MakeState(5));
    ASSERT_TRUE(server.StartOnOwnLoopback());

    StartUps startUps;
    reltest::Baseline baseline{};
    ASSERT_NO_FATAL_FAILURE(startUps.WarmUp(server.Address(), &baseline));

    // Two states served in turn, one per session: a start-up that returned 0
    // before its first reply was published would read the one before.
    const SimulatorState served[2] = {krntest::MakeState(6), krntest::MakeState(7)};
    std::uint64_t stale = 0;
    auto start = std::chrono::steady_clock::now();
    std::uint64_t ok = 0, noReply = 0, other = 0;
    for (std::uint64_t i = 0; i < cycles; ++i) {
        const SimulatorState& state = served[i % 2];
        server.SetState(state);
        std::int32_t result = startUps.Start(server.Address());
        // The server is ready: a start-up that saw no reply within its second
        // is a fault to look at, not a slow machine to allow for.
        if (result == KRN_INIT_OK) {
            ++ok;
            PoseRecord poses[3] = {};
            KRN_GetSyncPose_S(0, poses, 3);
            bool current =
                krntest::SameBytes(poses, state.poses, sizeof poses) &&
                KRN_GetDegreeOfFreedom_S(KRN_DEVICE_CONTROLLER_1) == state.controllers[1].status.degreeOfFreedom;
            if (!current && stale++ == 0) {
                std::printf("start-up %llu of %llu returned 0 and read another state than its session's\n",
                            static_cast<unsigned long long>(i + 1), static_cast<unsigned long long>(cycles));
            }
        } else if (result == KRN_INIT_NO_REPLY) {
            ++noReply;
            std::printf("start-up %llu of %llu: no reply within the wait from a ready server\n",
                        static_cast<unsigned long long>(i + 1), static_cast<unsigned long long>(cycles));
        } else {
            ++other;
        }
        KRN_Quit_S();
    }
    double seconds = SecondsSince(start);
    EXPECT_TRUE(startUps.AllEnded()) << reltest::Tally().receiveQuit.load() << " of " << startUps.Loops()
                                     << " loops ended";
    reltest::ExpectBackTo(baseline);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(noReply, 0u) << "start-ups without a reply from a ready server";
    EXPECT_EQ(stale, 0u) << "start-ups that returned 0 before their first reply could be read";
    EXPECT_GE(server.WholeRepliesSent(), ok);
    std::printf(
        "%llu start-up/shut-down cycles against a live server in %.1f s: %llu sessions, %llu without a "
        "reply in time; %llu loops started and ended; threads %zu, handles %zu (at start %zu, %zu)\n",
        static_cast<unsigned long long>(cycles), seconds, static_cast<unsigned long long>(ok),
        static_cast<unsigned long long>(noReply), static_cast<unsigned long long>(startUps.Loops()),
        reltest::ThreadCount(), reltest::HandleCount(), baseline.threads, baseline.handles);
}

// Start-up gives up after about a second with no reply, so a few dozen
// cycles already take half a minute: nothing listening, a server that never
// answers, and between them a live session that must not be disturbed by
// whatever the failed ones left.
TEST(Lifecycle, StartUpsWithoutAReplyLeaveNoLoopBehind) {
    const std::uint64_t cycles = reltest::EnvCount("KRN_LIFECYCLE_NO_REPLY_CYCLES", 20);
    reltest::CountTexts();
    krntest::TestServer nobody;  // its address, with nothing listening
    ASSERT_TRUE(nobody.StartOnOwnLoopback());
    const std::string nowhere = nobody.Address();
    nobody.Stop();
    krntest::TestServer server;
    server.KeepRequests(false);
    server.SetState(krntest::MakeState(6));
    ASSERT_TRUE(server.StartOnOwnLoopback());

    StartUps startUps;
    reltest::Baseline baseline{};
    ASSERT_NO_FATAL_FAILURE(startUps.WarmUp(server.Address(), &baseline));

    auto start = std::chrono::steady_clock::now();
    std::uint64_t sessions = 0;
    for (std::uint64_t i = 0; i < cycles; ++i) {
        bool hang = i % 2 == 1;
        if (hang) server.SetDefault({Fault::Hang, 0, 0});
        EXPECT_EQ(startUps.Start(hang ? server.Address() : nowhere), KRN_INIT_NO_REPLY);
        // The attempt's loop has ended before start-up returned (checked by
        // Start); its thread is on its way out.
        reltest::ExpectBackTo(baseline);
        EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 0);
        if (hang) {
            server.SetDefault({Fault::None, 0, 0});
            EXPECT_EQ(startUps.Start(server.Address()), KRN_INIT_OK);
            EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 1);
            ++sessions;
            KRN_Quit_S();
        }
        KRN_Quit_S();
    }
    double seconds = SecondsSince(start);
    EXPECT_TRUE(startUps.AllEnded());
    reltest::ExpectBackTo(baseline);
    std::printf(
        "%llu start-ups without a reply (half refused, half hanging) and %llu sessions between them in "
        "%.1f s; %llu loops started and ended\n",
        static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(sessions), seconds,
        static_cast<unsigned long long>(startUps.Loops()));
}

// The host ends the session from its callback, on the receive thread, while
// the loop holds its lock to announce an event: again and again, no
// deadlock, and each such loop ends by itself.
std::atomic<bool> quitOnEvent{false};
std::atomic<std::uint64_t> callbackQuits{0};

void QuitFromEventText(const char* text) {
    if (std::strncmp(text, "new event happen!", 17) == 0 && quitOnEvent.exchange(false)) {
        KRN_Quit_S();
        ++callbackQuits;
    }
}

TEST(Lifecycle, ShutDownFromTheEventCallbackOverAndOver) {
    const std::uint64_t cycles = reltest::EnvCount("KRN_LIFECYCLE_CALLBACK_CYCLES", 200);
    reltest::CountTexts();
    reltest::Tally().hook = QuitFromEventText;
    krntest::TestServer server;
    server.KeepRequests(false);
    ASSERT_TRUE(server.StartOnOwnLoopback());

    StartUps startUps;
    server.SetState(krntest::MakeState(7));
    reltest::Baseline baseline{};
    ASSERT_NO_FATAL_FAILURE(startUps.WarmUp(server.Address(), &baseline));

    for (std::uint64_t i = 0; i < cycles; ++i) {
        // No event until the session is up, so that the callback's shut-down
        // can't race start-up's own wait.
        server.SetState(krntest::MakeState(7));
        ASSERT_EQ(startUps.Start(server.Address()), KRN_INIT_OK);
        quitOnEvent = true;
        server.SetState(krntest::WithEvent(krntest::MakeState(8), static_cast<std::int32_t>(i)));
        ASSERT_TRUE(reltest::WaitForCount(callbackQuits, i + 1, reltest::kWaitMs)) << "cycle " << i;
        ASSERT_TRUE(startUps.AllEnded()) << "cycle " << i;
        EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 0);
    }
    reltest::ExpectBackTo(baseline);
    std::printf("%llu sessions ended from the event callback\n", static_cast<unsigned long long>(cycles));
}

}  // namespace
