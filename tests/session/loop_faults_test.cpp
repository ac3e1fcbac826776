// The faults of the sync loop and of start-up/shut-down that the library
// mends, each shown through the exported functions against the test server.
#include "Korrin_Simulator.h"

#include "netio.h"
#include "session_support.h"
#include "states.h"
#include "tcp_table.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using krntest::Action;
using krntest::Fault;
using namespace sessiontest;

// --- Whole replies only ---------------------------------------------------------

struct Broken {
    const char* name;
    Action action;
};
void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

class BrokenReplies : public testing::TestWithParam<Broken> {};

// After a whole reply that flags event 5, every further connection breaks
// off. Applied, such a connection would leave the first K bytes of the new
// state over the rest of the old one in the buffer, and (with K up to the
// event flag, or none at all) queue event 5 a second time.
TEST_P(BrokenReplies, LeaveTheLastWholeReplyAndItsSingleEvent) {
    krntest::CaptureTexts();
    SimulatorState whole = krntest::WithEvent(krntest::MakeState(40), 5);
    krntest::TestServer server;
    server.SetReplyMaker(
        [&](const SyncRequest&, std::uint64_t exchange) { return exchange == 0 ? whole : krntest::MakeState(41); });
    server.Script({{Fault::None, 0, 0}});
    server.SetDefault(GetParam().action);
    ASSERT_TRUE(server.StartOnOwnLoopback());

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    ASSERT_TRUE(server.WaitForConnections(25, kFewCyclesMs));
    EXPECT_EQ(server.WholeRepliesSent(), 1u);
    // The poses and status are the whole reply's. (The connected flag is not
    // compared: 25 failed cycles may take longer than the silence time, after
    // which the devices read as not connected, by design.)
    PoseRecord poses[3] = {};
    KRN_GetSyncPose_S(0, poses, 3);
    EXPECT_TRUE(krntest::SameBytes(poses, whole.poses, sizeof poses));
    EXPECT_EQ(KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET), whole.headset.degreeOfFreedom);
    EXPECT_EQ(krntest::CountText(EventText(5)), 1u);
    std::vector<EventRecord> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(krntest::SameBytes(&events[0], &whole.event, sizeof(EventRecord)));
    EXPECT_EQ(CountTextsWithPrefix(kSendFailedPrefix), 0u) << "a failed receive has no text";

    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
}

INSTANTIATE_TEST_SUITE_P(Server, BrokenReplies,
                         testing::Values(Broken{"ClosesWithoutBytes", {Fault::CloseEarly, 0, 0}},
                                         Broken{"CutAfter1", {Fault::CloseEarly, 1, 0}},
                                         Broken{"CutAfter100", {Fault::CloseEarly, 100, 0}},
                                         Broken{"CutBeforeTheEventFlag", {Fault::CloseEarly, 692, 0}},
                                         Broken{"CutAfterTheEventFlag", {Fault::CloseEarly, 693, 0}},
                                         Broken{"CutOneByteShort", {Fault::CloseEarly, 727, 0}},
                                         Broken{"CutAfterAPause", {Fault::CloseEarly, 300, 20}},
                                         Broken{"Resets", {Fault::Reset, 0, 0}}),
                         [](const testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

struct Pieces {
    const char* name;
    std::size_t bytes;
    unsigned delayMs;
};
void PrintTo(const Pieces& c, std::ostream* os) { *os << c.name; }

class RepliesInPieces : public testing::TestWithParam<Pieces> {};

// Start-up's own reply comes whole: one byte at a time, a reply is some
// fifteen hundred socket calls at each end, which under Wine on a busy
// machine can outlast start-up's one-second wait for a first reply; the
// pieces are the loop's to put together, from the next exchange on.
TEST_P(RepliesInPieces, AreAppliedWholeWithTheirEventOnce) {
    krntest::CaptureTexts();
    SimulatorState start = krntest::MakeState(41);
    SimulatorState first = krntest::WithEvent(krntest::MakeState(42), 6);
    SimulatorState second = krntest::MakeState(43);
    ReplyQueue replies(second);
    replies.Push(start);
    replies.Push(first);
    krntest::TestServer server;
    replies.ServeFrom(server);
    server.Script({{Fault::None, 0, 0}});
    server.SetDefault({Fault::Pieces, GetParam().bytes, GetParam().delayMs});
    ASSERT_TRUE(server.StartOnOwnLoopback());

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_TRUE(ActiveSnapshotIs(start)) << "start-up's first reply is the whole first state";
    EXPECT_TRUE(krntest::WaitUntil([&] { return ActiveSnapshotIs(second); }, kFewCyclesMs));
    std::uint64_t whole = server.WholeRepliesSent();
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.WholeRepliesSent() >= whole + 3; }, kFewCyclesMs));
    EXPECT_TRUE(ActiveSnapshotIs(second));
    EXPECT_EQ(CountTextsWithPrefix(kEventPrefix), 1u);
    std::vector<EventRecord> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u) << "the event of the reply that came in pieces, once";
    EXPECT_TRUE(krntest::SameBytes(&events[0], &first.event, sizeof(EventRecord)));
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
}

INSTANTIATE_TEST_SUITE_P(Server, RepliesInPieces,
                         testing::Values(Pieces{"ByteByByte", 1, 0}, Pieces{"HundredsWithPauses", 100, 2},
                                         Pieces{"AllButTheLastByteFirst", 727, 5}),
                         [](const testing::TestParamInfo<Pieces>& info) { return std::string(info.param.name); });

// --- Stop without a further reply --------------------------------------------

struct Silent {
    const char* name;
    Action action;
    bool stopServer;
};
void PrintTo(const Silent& c, std::ostream* os) { *os << c.name; }

class StopWithoutReply : public testing::TestWithParam<Silent> {};

// Once the session runs, no exchange succeeds any more; shut-down must still
// end the loop, and the loop then sends no more.
TEST_P(StopWithoutReply, QuitEndsTheLoopWithinAFewCycles) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    server.SetState(krntest::MakeState(44));
    server.Script({{Fault::None, 0, 0}});
    server.SetDefault(GetParam().action);
    ASSERT_TRUE(server.StartOnOwnLoopback());
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    if (GetParam().stopServer) {
        server.Stop();
        ASSERT_TRUE(krntest::WaitUntil([] { return CountTextsWithPrefix(kSendFailedPrefix) >= 3; }, kFewCyclesMs));
    } else if (GetParam().action.fault == Fault::Hang) {
        ASSERT_TRUE(server.WaitForHang(kFewCyclesMs));
    } else {
        ASSERT_TRUE(server.WaitForConnections(5, kFewCyclesMs));
    }

    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    std::vector<std::string> texts = krntest::Texts();
    EXPECT_EQ(texts.back(), kQuitText);
    EXPECT_TRUE(NoFurtherConnections(server));
    EXPECT_EQ(krntest::Texts(), texts) << "the loop went on after its last text";
}

INSTANTIATE_TEST_SUITE_P(Server, StopWithoutReply,
                         testing::Values(Silent{"NoServerListening", {Fault::None, 0, 0}, true},
                                         Silent{"ClosesWithoutBytes", {Fault::CloseEarly, 0, 0}, false},
                                         Silent{"Resets", {Fault::Reset, 0, 0}, false},
                                         Silent{"Hangs", {Fault::Hang, 0, 0}, false}),
                         [](const testing::TestParamInfo<Silent>& info) { return std::string(info.param.name); });

// --- One loop at a time -------------------------------------------------------

// Start-up finds the loop of the last session still ending and waits for it:
// when it returns, that loop has said its last text.
TEST(OneLoopAtATime, QuitAndStartInQuickSuccession) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    server.SetState(krntest::MakeState(45));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    const int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK) << "round " << round;
        // Start-up does not wait for the last session's loop (it could be in a
        // host callback that waits for this thread); woken, it ends by itself.
        EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, static_cast<std::size_t>(round)))
            << "round " << round;
        if (round % 2 == 1) {
            // Half of the rounds end while the loop waits in a receive.
            server.Script({{Fault::Hang, 0, 0}});
            ASSERT_TRUE(server.WaitForHang(kFewCyclesMs));
        }
        KRN_Quit_S();
    }
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, rounds));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(krntest::CountText(kQuitText), static_cast<std::size_t>(rounds));
}

TEST(OneLoopAtATime, ResultFourThenASessionRunsOneLoop) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    server.SetState(krntest::MakeState(46));
    server.SetDefault({Fault::CloseEarly, 0, 0});
    ASSERT_TRUE(server.StartOnOwnLoopback());
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_NO_REPLY);
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs)) << "the loop start-up gave up on did not end";

    server.SetDefault({Fault::None, 0, 0});
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
    EXPECT_TRUE(NoFurtherConnections(server)) << "an abandoned loop still connects";
    EXPECT_EQ(krntest::CountText(kQuitText), 2u);
}

// A shut-down that comes before the loop has set itself up (it does so
// during its first pause, and only then puts its wake where a shut-down
// finds it): the loop must still see its session ended, make no exchange
// and end. Another thread shuts down over and over from before the start-up
// on, so that the shut-down lands in the start-up's first moments.
TEST(OneLoopAtATime, ShutDownBeforeTheLoopHasSetItselfUpEndsItWithoutAnExchange) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    server.SetState(krntest::MakeState(47));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    // A shut-down may also land before start-up has started any loop (while
    // it prepares the address); that round then has no loop and no text. So
    // each round waits for its loop's text a while, and the rounds together
    // must have shown at least one loop ending this way.
    const int rounds = 5;
    std::size_t ended = 0;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<bool> starting{true};
        std::thread quitter([&] {
            while (starting.load()) KRN_Quit_S();
        });
        int result = KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str());
        starting.store(false);
        quitter.join();
        KRN_Quit_S();
        EXPECT_EQ(result, KRN_INIT_NO_REPLY) << "round " << round;
        if (krntest::WaitForText(kQuitText, 2000, ended + 1)) ++ended;
    }
    // A quit that lands after a loop's first pause, just as it connects
    // (the quitter thread descheduled for a pause's length on a busy
    // machine), lets that one exchange reach the server; a loop that went on
    // after its end would connect every cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    const std::uint64_t connections = server.Connections();
    EXPECT_LE(connections, static_cast<std::uint64_t>(rounds)) << "a loop went on exchanging after its session ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(server.Connections(), connections) << "a loop whose session had ended goes on connecting";
    EXPECT_EQ(krntest::CountText(kQuitText), ended) << "a loop ended after its round had given up on it";
    EXPECT_GE(ended, 1u) << "no round started a loop: the test showed nothing";
    // Every loop of those rounds has ended: a new session starts and ends.
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, ended + 1)) << "the last session's loop did not end";
}

// --- No TIME_WAIT pile-up ----------------------------------------------------

TEST(AbortiveClose, ExchangesLeaveNoTimeWaitBehind) {
    krntest::TestServer server;
    server.SetState(krntest::MakeState(47));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    if (CountTimeWait(server.Address(), server.Port()) < 0)
        GTEST_SKIP() << "this system offers tests no table of TIME_WAIT entries (Linux and Wine have one)";

    // The probe itself: plain exchanges closed gracefully do leave entries.
    for (int i = 0; i < 3; ++i) {
        netio::Socket client = netio::Connect(server.Address(), server.Port());
        ASSERT_NE(client, netio::kInvalid);
        SyncRequest request = krntest::MakeRequest();
        SimulatorState reply;
        ASSERT_TRUE(netio::SendAll(client, &request, sizeof request));
        ASSERT_TRUE(netio::ReceiveAll(client, &reply, sizeof reply));
        netio::Close(client);
    }
    ASSERT_TRUE(krntest::WaitUntil([&] { return CountTimeWait(server.Address(), server.Port()) >= 3; }, 5000))
        << "graceful closes should show as TIME_WAIT";
    // Those entries stay for a minute; count the library's on a server of
    // its own.
    krntest::TestServer fresh;
    fresh.SetState(krntest::MakeState(48));
    ASSERT_TRUE(fresh.StartOnOwnLoopback());
    ASSERT_EQ(CountTimeWait(fresh.Address(), fresh.Port()), 0);

    krntest::CaptureTexts();
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, fresh.Address().c_str()), KRN_INIT_OK);
    ASSERT_TRUE(fresh.WaitForConnections(200, 30000));
    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    EXPECT_EQ(CountTimeWait(fresh.Address(), fresh.Port()), 0) << "after " << fresh.Connections() << " exchanges";
}

// --- No deadlock from a callback --------------------------------------------

TEST(CallbackReentry, QuitFromTheEventTextEndsTheSession) {
    std::atomic<int> quits{0};
    krntest::CaptureTexts([&](const std::string& text) {
        if (StartsWith(text, kEventPrefix) && quits.fetch_add(1) == 0) KRN_Quit_S();
    });
    SimulatorState plain = krntest::MakeState(49);
    SimulatorState flagged = krntest::WithEvent(krntest::MakeState(50), 9);
    ReplyQueue replies(plain);
    krntest::TestServer server;
    replies.ServeFrom(server);
    ASSERT_TRUE(server.StartOnOwnLoopback());
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    replies.Push(flagged);
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs)) << "shut-down from the event text deadlocked";
    EXPECT_EQ(quits.load(), 1);
    EXPECT_TRUE(QueriesAnswerZero());
    std::vector<std::string> texts = krntest::Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], EventText(9));
    EXPECT_EQ(texts[1], kShutdownText);
    EXPECT_EQ(texts[2], kQuitText);

    // The event was queued all the same, and the library is usable again.
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    std::vector<EventRecord> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 9);
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
}

// From each of the loop's texts a start-up answers 2 at once and changes
// nothing; it must never wait for the thread it runs on.
TEST(CallbackReentry, StartFromEveryLoopTextIsTwo) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int32_t>> calls;
    std::string address;
    krntest::CaptureTexts([&](const std::string& text) {
        bool loopText = StartsWith(text, kSendFailedPrefix) || StartsWith(text, kEventPrefix) || text == kQuitText;
        if (!loopText) return;
        std::string target;
        {
            std::lock_guard<std::mutex> guard(mutex);
            target = address;
        }
        std::int32_t result = KRN_Init_S(KRN_MODE_NETWORK, target.c_str());
        std::lock_guard<std::mutex> guard(mutex);
        calls.emplace_back(text, result);
    });

    // A start-up with no server: its loop's failed sends and its last text.
    std::string nowhere = UnusedLoopbackAddress();
    address = nowhere;
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, nowhere.c_str()), KRN_INIT_NO_REPLY);

    // A session whose replies flag events.
    krntest::TestServer server;
    SimulatorState flagged = krntest::WithEvent(krntest::MakeState(51), 12);
    server.SetState(flagged);
    ASSERT_TRUE(server.StartOnOwnLoopback());
    {
        std::lock_guard<std::mutex> guard(mutex);
        address = server.Address();
    }
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    ASSERT_TRUE(krntest::WaitUntil([] { return CountTextsWithPrefix(kEventPrefix) >= 3; }, kFewCyclesMs));
    EXPECT_TRUE(ActiveSnapshotIs(flagged)) << "the session goes on";
    std::uint64_t connections = server.Connections();
    EXPECT_TRUE(server.WaitForConnections(connections + 3, kFewCyclesMs));
    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
    // The text is recorded before the hook runs: wait for the hook's answer.
    ASSERT_TRUE(krntest::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(mutex);
            return !calls.empty() && calls.back().first == kQuitText && calls.size() >= 2 &&
                   std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.first == kQuitText; }) == 2;
        },
        kFewCyclesMs));

    std::lock_guard<std::mutex> guard(mutex);
    std::size_t sendFailed = 0, events = 0, quits = 0;
    for (const auto& call : calls) {
        EXPECT_EQ(call.second, KRN_INIT_ALREADY_ACTIVE) << "from: " << call.first;
        sendFailed += StartsWith(call.first, kSendFailedPrefix) ? 1 : 0;
        events += StartsWith(call.first, kEventPrefix) ? 1 : 0;
        quits += call.first == kQuitText ? 1 : 0;
    }
    EXPECT_GE(sendFailed, 1u);
    EXPECT_GE(events, 3u);
    EXPECT_EQ(quits, 2u);
}

// --- No use of a handle after shut-down closed it ---------------------------

// Shut-down closes the socket the loop waits on. The handle value is free at
// once, and the host's next socket may well get it: the loop must not close
// it or read from it when it wakes. A probe exchange on a fresh socket right
// after each shut-down shows that the host's socket is left alone.
TEST(ClosedHandle, ShutdownDuringAHangingReceiveEndsCleanlyEachTime) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    server.SetState(krntest::MakeState(52));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    krntest::TestServer probeServer;
    SimulatorState probeState = krntest::MakeState(53);
    probeServer.SetState(probeState);
    probeServer.SetDefault({Fault::Pieces, 200, 20});
    ASSERT_TRUE(probeServer.StartOnOwnLoopback());

    const int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        server.Script({{Fault::None, 0, 0}});
        server.SetDefault({Fault::Hang, 0, 0});
        ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK) << "round " << round;
        ASSERT_TRUE(server.WaitForHang(kFewCyclesMs));
        KRN_Quit_S();

        netio::Socket probe = netio::Connect(probeServer.Address(), probeServer.Port());
        ASSERT_NE(probe, netio::kInvalid);
        SyncRequest request = krntest::MakeRequest();
        SimulatorState reply{};
        EXPECT_TRUE(netio::SendAll(probe, &request, sizeof request));
        EXPECT_TRUE(netio::ReceiveAll(probe, &reply, sizeof reply)) << "round " << round;
        EXPECT_TRUE(krntest::SameBytes(&reply, &probeState, sizeof reply));
        netio::Close(probe);

        ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, round + 1)) << "round " << round;
        // The server sees its hanging connection closed by the library.
        server.SetDefault({Fault::None, 0, 0});
        EXPECT_TRUE(krntest::WaitUntil([&] { return !server.WaitForHang(0); }, kFewCyclesMs));
    }
    EXPECT_EQ(krntest::CountText(kQuitText), static_cast<std::size_t>(rounds));
}

}  // namespace
