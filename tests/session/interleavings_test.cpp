// Interleavings that real runs bring about only now and then, brought about
// on purpose: the test variant of the library holds one of its threads at a
// test point (test_hooks.h) until the test lets it go.
#include "Korrin_Simulator.h"

#include "netio.h"
#include "session_support.h"
#include "states.h"
#include "test_hooks.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace sessiontest;
using krntest::Fault;

// Holds a thread that reaches `point` (only one that asked for it, where
// `ownThreadOnly`), the first after `skip` arrivals, until Release; every
// later arrival passes. May be armed again while it holds one.
class Hold {
public:
    void Arm(int point, bool ownThreadOnly, int skip = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        point_ = point;
        ownThreadOnly_ = ownThreadOnly;
        skip_ = skip;
        armed_ = true;
    }
    // Marks the calling thread as one that may be held.
    static void HoldThisThread() { mayHoldHere = true; }
    bool WaitUntilHeld(int timeoutMs) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return holding_; });
    }
    // Lets the thread held now go on.
    void Release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = holds_;
        holding_ = false;
        changed_.notify_all();
    }
    // Releases for good: nothing is held from here on.
    void Disarm() {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = false;
        released_ = holds_;
        holding_ = false;
        changed_.notify_all();
    }
    void Reached(int point) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!armed_ || point != point_ || (ownThreadOnly_ && !mayHoldHere)) return;
        if (skip_ > 0) {
            --skip_;
            return;
        }
        armed_ = false;
        std::uint64_t mine = ++holds_;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_ >= mine; });
    }

private:
    static thread_local bool mayHoldHere;
    std::mutex mutex_;
    std::condition_variable changed_;
    int point_ = 0;
    bool ownThreadOnly_ = false;
    int skip_ = 0;
    bool armed_ = false;
    bool holding_ = false;
    std::uint64_t holds_ = 0;
    std::uint64_t released_ = 0;
};
thread_local bool Hold::mayHoldHere = false;

// Never destroyed: a loop winding down may reach a point after the test.
Hold& hold = *new Hold;
Hold& loopHold = *new Hold;
void ReachPoint(int point, void*) {
    hold.Reached(point);
    loopHold.Reached(point);
}

class Interleaving : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(netio::Startup()) << "the test process keeps the network layer started for the library";
        KrnTestSetNetStartupResult(0);
        krntest::CaptureTexts();
        KrnTestSetPointHandler(ReachPoint);
    }
    void TearDown() override {
        // Whatever an assertion left held; the loop may hold the state lock.
        loopHold.Disarm();
        hold.Disarm();
        KRN_Quit_S();
    }
};

// A loop holds a whole reply it has not applied yet while the host shuts
// the session down and starts the next one: once let go, the old loop must
// find its session over and drop the reply, its event with it.
TEST_F(Interleaving, AReplyHeldAcrossShutDownAndStartUpIsNotApplied) {
    const SimulatorState old = krntest::WithEvent(krntest::MakeState(60), 61);
    const SimulatorState current = krntest::MakeState(62);
    krntest::TestServer first, second;
    ASSERT_TRUE(first.StartOnOwnLoopback());
    ASSERT_TRUE(second.StartOnOwnLoopback());
    first.SetState(old);
    // One whole reply, then nothing more: the new session's state stays its
    // first reply's, so a late publish of the old one would show.
    second.SetState(current);
    second.Script({{Fault::None, 0, 0}});
    second.SetDefault({Fault::Hang, 0, 0});

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, first.Address().c_str()), KRN_INIT_OK);
    hold.Arm(KRN_TEST_POINT_AFTER_WHOLE_RECEIVE, false);
    ASSERT_TRUE(hold.WaitUntilHeld(kFewCyclesMs)) << "the loop never received a whole reply";
    KRN_Quit_S();
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, second.Address().c_str()), KRN_INIT_OK);
    ASSERT_TRUE(second.WaitForHang(kFewCyclesMs));
    DrainEvents();  // the old session's
    std::size_t oldEventTexts = krntest::CountText(EventText(61));
    ASSERT_EQ(krntest::CountText(kQuitText), 0u) << "the held loop ended";

    hold.Release();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs)) << "the old loop did not end";
    PoseRecord poses[3] = {};
    KRN_GetSyncPose_S(0, poses, 3);
    EXPECT_TRUE(krntest::SameBytes(poses, current.poses, sizeof poses)) << "the old loop published its reply";
    EXPECT_EQ(KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET), current.headset.degreeOfFreedom);
    EXPECT_TRUE(DrainEvents().empty()) << "the old loop queued its event";
    EXPECT_EQ(krntest::CountText(EventText(61)), oldEventTexts);
    KRN_Quit_S();
    second.ReleaseHangs();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
}

// A query is held in the middle of its copy while the loop publishes reply
// after reply, until the slot it copies from has been rewritten: it must
// notice and copy again, and so return one whole reply, never two halves.
TEST_F(Interleaving, AQueryHeldMidCopyStillReturnsOneWholeReply) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    // Each exchange's reply differs from its neighbours in every byte.
    server.SetReplyMaker([](const SyncRequest&, std::uint64_t exchange) {
        return krntest::MakeState(static_cast<std::uint32_t>(exchange % 256));
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    hold.Arm(KRN_TEST_POINT_READ_MID_COPY, true);
    PoseRecord poses[3] = {};
    std::thread reader([&] {
        Hold::HoldThisThread();
        KRN_GetSyncPose_S(0, poses, 3);
    });
    ASSERT_TRUE(hold.WaitUntilHeld(kFewCyclesMs));
    // Three slots: the one being copied is rewritten by the third publish
    // after it; four more exchanges begun means at least that many applied.
    std::uint64_t exchanges = server.Exchanges();
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.Exchanges() >= exchanges + 5; }, kFewCyclesMs));
    hold.Release();
    reader.join();

    bool whole = false;
    for (std::uint32_t seed = 0; seed < 256 && !whole; ++seed) {
        whole = krntest::SameBytes(poses, krntest::MakeState(seed).poses, sizeof poses);
    }
    EXPECT_TRUE(whole) << "the copy mixes two replies";
}

// A query stalls after choosing the published slot while the loop
// publishes two replies and writes the third into that very slot, and is
// held before pointing readers at it. Let go, the query must not take that
// reply ahead of its publication: a query right after it would read the
// older published one, and the state would go back.
TEST_F(Interleaving, AQueryHeldAfterChoosingItsSlotNeverReadsAheadOfThePublishedReply) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetReplyMaker([](const SyncRequest&, std::uint64_t exchange) {
        return krntest::MakeState(static_cast<std::uint32_t>(exchange % 256));
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    // The loop is held with its next reply written but not published, so
    // the query's slot is the published one when it chooses it.
    loopHold.Arm(KRN_TEST_POINT_BEFORE_PUBLISH, false);
    ASSERT_TRUE(loopHold.WaitUntilHeld(kFewCyclesMs));
    hold.Arm(KRN_TEST_POINT_READ_SLOT_CHOSEN, true);
    PoseRecord early[3] = {};
    std::thread reader([&] {
        Hold::HoldThisThread();
        KRN_GetSyncPose_S(0, early, 3);
    });
    ASSERT_TRUE(hold.WaitUntilHeld(kFewCyclesMs));
    // Three slots: the held publish goes to the next one, the one after to
    // the third, and the one after that rewrites the query's slot.
    loopHold.Arm(KRN_TEST_POINT_BEFORE_PUBLISH, false, 1);
    loopHold.Release();
    ASSERT_TRUE(loopHold.WaitUntilHeld(kFewCyclesMs));
    hold.Release();
    reader.join();
    PoseRecord after[3] = {};
    KRN_GetSyncPose_S(0, after, 3);
    EXPECT_TRUE(krntest::SameBytes(early, after, sizeof early))
        << "the held query read a reply that a later query did not see yet";
    loopHold.Disarm();
}

// The loop is held rewriting the very slot a query is copying from, with
// the reply's words stored and the slot's count not yet closed. A query
// from another thread meanwhile returns at once, from the published slot
// (run with the writer choosing the published slot in place of the next,
// it spun until the loop went on); the held query, let go, sees the slot
// being rewritten and copies again, one whole reply (run with the writer's
// first, odd count store removed, it returned half of each of two
// replies).
TEST_F(Interleaving, AQueryHeldMidCopyAcrossTheRewriteOfItsSlotReturnsOneWholeReply) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetReplyMaker([](const SyncRequest&, std::uint64_t exchange) {
        return krntest::MakeState(static_cast<std::uint32_t>(exchange % 256));
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    // The loop is held before a publish, so that the query copies from the
    // slot published now and the publishes after it can be counted.
    loopHold.Arm(KRN_TEST_POINT_BEFORE_PUBLISH, false);
    ASSERT_TRUE(loopHold.WaitUntilHeld(kFewCyclesMs));
    hold.Arm(KRN_TEST_POINT_READ_MID_COPY, true);
    PoseRecord held[3] = {};
    auto heldQuery = std::async(std::launch::async, [&] {
        Hold::HoldThisThread();
        KRN_GetSyncPose_S(0, held, 3);
    });
    ASSERT_TRUE(hold.WaitUntilHeld(kFewCyclesMs));
    // Three slots: the held publish goes to the next one, the one after to
    // the third, and the one after that rewrites the query's slot.
    loopHold.Arm(KRN_TEST_POINT_SLOT_WRITTEN, false, 1);
    loopHold.Release();
    ASSERT_TRUE(loopHold.WaitUntilHeld(kFewCyclesMs));

    PoseRecord other[3] = {};
    auto otherQuery = std::async(std::launch::async, [&] { KRN_GetSyncPose_S(0, other, 3); });
    EXPECT_EQ(otherQuery.wait_for(std::chrono::milliseconds(kFewCyclesMs)), std::future_status::ready)
        << "a query waited for the loop's write";
    hold.Release();
    EXPECT_EQ(heldQuery.wait_for(std::chrono::milliseconds(kFewCyclesMs)), std::future_status::ready)
        << "the held query waited for the loop's write";
    loopHold.Disarm();
    heldQuery.wait();
    otherQuery.wait();

    bool whole = false;
    for (std::uint32_t seed = 0; seed < 256 && !whole; ++seed) {
        whole = krntest::SameBytes(held, krntest::MakeState(seed).poses, sizeof held);
    }
    EXPECT_TRUE(whole) << "the copy mixes two replies";
}

// The loop is held between an event's append, with eventLock let go, and
// its store of the queue's new length, while the host takes every record:
// the length it stores then is too high. The next poll finds the queue
// empty under the lock, returns 0 and takes nothing (run with the poll
// trusting the length in place of the queue, it took the front of an empty
// queue).
TEST_F(Interleaving, APollAfterATakeBetweenAnAppendAndItsCountTakesNothing) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetReplyMaker([](const SyncRequest&, std::uint64_t exchange) {
        return krntest::WithEvent(krntest::MakeState(static_cast<std::uint32_t>(exchange % 256)),
                                  static_cast<std::int32_t>(exchange + 1));
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    // One append passes whole, the next is held before its count: two or
    // more records queued, the count one lower.
    loopHold.Arm(KRN_TEST_POINT_AFTER_APPEND_UNLOCK, false, 1);
    ASSERT_TRUE(loopHold.WaitUntilHeld(kFewCyclesMs));
    EXPECT_GE(DrainEvents().size(), 2u);
    // Let go, the loop stores its count and is held again before it can
    // apply the next reply and queue its event.
    hold.Arm(KRN_TEST_POINT_AFTER_WHOLE_RECEIVE, false);
    loopHold.Release();
    ASSERT_TRUE(hold.WaitUntilHeld(kFewCyclesMs));

    EventRecord record{};
    EXPECT_EQ(KRN_PollEventQueue_S(&record), 0) << "a record taken from an empty queue, type " << record.type;
    EXPECT_EQ(KRN_PollEventQueue_S(&record), 0);
    hold.Disarm();
    // Nothing was taken in their place: the next record is the next reply's.
    ASSERT_TRUE(krntest::WaitUntil([&] { return KRN_PollEventQueue_S(&record) == 1; }, kFewCyclesMs));
}

// An origin asked for while the loop waits out its pause goes out with the
// very next request: the request is made once the pause is over (run with
// the loop making its request before the pause, it went out one cycle
// late).
TEST_F(Interleaving, AnOriginAskedForDuringThePauseGoesOutWithTheNextRequest) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(70));
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    loopHold.Arm(KRN_TEST_POINT_PAUSE_WAITING, false);
    ASSERT_TRUE(loopHold.WaitUntilHeld(kFewCyclesMs));
    const std::size_t sent = server.Requests().size();
    PoseRecord poses[3] = {};
    KRN_GetSyncPose_S(1, poses, 3);
    loopHold.Release();
    ASSERT_TRUE(krntest::WaitUntil([&] { return server.Requests().size() > sent; }, kFewCyclesMs));
    EXPECT_EQ(server.Requests()[sent].originModel, 1) << "the request after the pause carried the old origin";
}

}  // namespace
