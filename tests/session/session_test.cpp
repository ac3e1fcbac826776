// Network sessions against the test server: start-up and its results,
// shut-down, and what a host sees of the sync loop while a session runs.
#include "Korrin_Simulator.h"

#include "fake_adb.h"
#include "session_support.h"
#include "states.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

namespace {

using krntest::Action;
using krntest::Fault;
using namespace sessiontest;
using Clock = std::chrono::steady_clock;

std::vector<unsigned char> RequestBytes(std::int32_t origin) {
    std::vector<unsigned char> bytes(24, 0);
    bytes[0] = 0x5B;
    bytes[1] = 0x72;
    bytes[2] = 0x0A;
    std::memcpy(&bytes[4], &origin, 4);  // little-endian on every target
    return bytes;
}

std::vector<unsigned char> BytesOf(const SyncRequest& request) {
    const auto* at = reinterpret_cast<const unsigned char*>(&request);
    return std::vector<unsigned char>(at, at + sizeof request);
}

// --- Smoke tests of a whole session --------------------------------------------

TEST(NetworkSession, StartsAgainstTheServerAndEnds) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(3));

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 1);
    std::vector<SyncRequest> requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    const unsigned char expected[24] = {0x5B, 0x72, 0x0A, 0x00};
    EXPECT_TRUE(krntest::SameBytes(&requests[0], expected, 24));

    KRN_Quit_S();
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 0);
    EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", 5000));
    EXPECT_EQ(krntest::CountText("KRN_Quit_S"), 1u);
}

TEST(NetworkSession, QuitEndsTheLoopWhileTheServerHangs) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(4));
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    server.SetDefault({Fault::Hang, 0, 0});
    ASSERT_TRUE(server.WaitForHang(5000));
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", 5000));
}

// --- Start-up to 0, and what the server received ---------------------------

TEST(NetworkStart, ReachesTheServerWithExactRequestsThatCarryTheOrigin) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    SimulatorState first = krntest::MakeState(3);
    server.SetState(first);

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_TRUE(ActiveSnapshotIs(first)) << "the queries answer from the first reply";
    std::vector<SyncRequest> requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const SyncRequest& request : requests) EXPECT_EQ(BytesOf(request), RequestBytes(0));

    // A pose query naming another origin stores it; later requests carry it.
    PoseRecord poses[3];
    KRN_GetSyncPose_S(-1, poses, 3);
    ASSERT_TRUE(krntest::WaitUntil(
        [&] {
            std::vector<SyncRequest> now = server.Requests();
            return !now.empty() && BytesOf(now.back()) == RequestBytes(-1);
        },
        kFewCyclesMs));
    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));

    // requestedOrigin outlives the session: the next one asks for -1 at once.
    std::size_t before = server.Requests().size();
    server.SetState(krntest::MakeState(4, -1));
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    requests = server.Requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(BytesOf(requests[before]), RequestBytes(-1));
    EXPECT_TRUE(ActiveSnapshotIs(krntest::MakeState(4, -1)));
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
}

// Every mode but 0 means the network: the address is used, and an empty one
// is refused before anything runs.
class NetworkModes : public testing::TestWithParam<std::int32_t> {};

TEST_P(NetworkModes, UseTheAddressAndRefuseAnEmptyOne) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(5));

    EXPECT_EQ(KRN_Init_S(GetParam(), ""), KRN_INIT_BAD_ADDRESS);
    ASSERT_EQ(KRN_Init_S(GetParam(), server.Address().c_str()), KRN_INIT_OK);
    EXPECT_TRUE(ActiveSnapshotIs(krntest::MakeState(5)));
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    EXPECT_TRUE(adb.Calls().empty()) << "network mode runs no command";
}

INSTANTIATE_TEST_SUITE_P(NonZero, NetworkModes, testing::Values(1, -1, 2, INT32_MAX, INT32_MIN));

// --- Result 5: addresses that are empty or don't convert --------------------

struct BadAddress {
    const char* name;
    const char* text;
};
void PrintTo(const BadAddress& c, std::ostream* os) { *os << c.name; }

class BadAddresses : public testing::TestWithParam<BadAddress> {};

// A session first leaves a working address in place: a text that doesn't
// convert must not quietly reach that server again.
TEST_P(BadAddresses, AreResultFiveWithNothingStarted) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(6));
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    krntest::ClearTexts();
    ASSERT_TRUE(NoFurtherConnections(server));
    std::uint64_t connections = server.Connections();

    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, GetParam().text), KRN_INIT_BAD_ADDRESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(server.Connections(), connections) << "no loop may connect anywhere";
    EXPECT_TRUE(krntest::Texts().empty()) << "no loop started, so no loop text";
    EXPECT_TRUE(adb.Calls().empty());
    EXPECT_TRUE(QueriesAnswerZero());

    // Nothing was left half done: the next start-up works.
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
}

INSTANTIATE_TEST_SUITE_P(Texts, BadAddresses,
                         testing::Values(BadAddress{"Empty", ""}, BadAddress{"Null", nullptr},
                                         BadAddress{"HostName", "localhost"}, BadAddress{"ThreeParts", "1.2.3"},
                                         BadAddress{"PartOver255", "256.1.1.1"},
                                         BadAddress{"TrailingSpace", "127.0.0.1 "}),
                         [](const testing::TestParamInfo<BadAddress>& info) { return std::string(info.param.name); });

// --- Result 4: no reply within the wait -------------------------------------

TEST(NetworkStart, NoServerIsResultFourAfterTheWaitWithNoLoopLeft) {
    krntest::CaptureTexts();
    std::string address = UnusedLoopbackAddress();
    ASSERT_FALSE(address.empty());

    Clock::time_point start = Clock::now();
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, address.c_str()), KRN_INIT_NO_REPLY);
    long long elapsed = MillisecondsSince(start);
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs)) << "the loop start-up gave up on did not end";
    std::vector<std::string> texts = krntest::Texts();

    // As long as 201 checks 5 ms apart: a second, never less; the bound
    // above is generous for a loaded machine, but a wait of several seconds
    // (or of one per failed cycle) would show.
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 3000);

    // The loop said why (a failed send per cycle, each cycle at least 6 ms),
    // and then it ended.
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), kQuitText);
    std::size_t sendFailures = 0;
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        EXPECT_TRUE(IsSendFailedText(texts[i])) << texts[i];
        ++sendFailures;
    }
    EXPECT_GE(sendFailures, 1u);
    EXPECT_LE(sendFailures, static_cast<std::size_t>(elapsed / 6 + 2)) << "at most one text per cycle";

    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(krntest::Texts(), texts) << "a loop was left behind";
    EXPECT_TRUE(QueriesAnswerZero());

    KRN_Quit_S();
    texts.push_back(kShutdownText);
    EXPECT_EQ(krntest::Texts(), texts);
}

// Connections that never yield a whole reply: start-up must not take any of
// them for a first reply, whatever the server does after reading the request.
struct NoReply {
    const char* name;
    Action action;
};
void PrintTo(const NoReply& c, std::ostream* os) { *os << c.name; }

class NoWholeReply : public testing::TestWithParam<NoReply> {};

TEST_P(NoWholeReply, IsResultFourAndStopsItsLoop) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::WithEvent(krntest::MakeState(7), 3));
    server.SetDefault(GetParam().action);

    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_NO_REPLY);
    EXPECT_GE(server.Connections(), 1u);
    EXPECT_EQ(server.WholeRepliesSent(), 0u);
    // Start-up does not wait for the loop it gave up on (the loop could be in
    // a host callback that waits for this very thread); woken, it ends at once.
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs)) << "the loop start-up gave up on did not end";
    EXPECT_EQ(CountTextsWithPrefix(kEventPrefix), 0u) << "no reply was applied";
    EXPECT_TRUE(NoFurtherConnections(server)) << "a loop was left behind";
    EXPECT_TRUE(QueriesAnswerZero());

    // The events of those connections were never queued: a later session
    // starts with an empty queue.
    server.SetDefault({Fault::None, 0, 0});
    server.SetState(krntest::MakeState(8));
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_TRUE(DrainEvents().empty());
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
}

INSTANTIATE_TEST_SUITE_P(Server, NoWholeReply,
                         testing::Values(NoReply{"ClosesWithoutBytes", {Fault::CloseEarly, 0, 0}},
                                         NoReply{"CutAfterOneByte", {Fault::CloseEarly, 1, 0}},
                                         NoReply{"CutOneByteShort", {Fault::CloseEarly, 727, 0}},
                                         NoReply{"Resets", {Fault::Reset, 0, 0}},
                                         NoReply{"Hangs", {Fault::Hang, 0, 0}}),
                         [](const testing::TestParamInfo<NoReply>& info) { return std::string(info.param.name); });

// --- Result 2 while a session runs ------------------------------------------

TEST(NetworkSession, StartWhileActiveIsTwoAndTheSessionGoesOn) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    krntest::TestServer other;
    ASSERT_TRUE(other.StartOnOwnLoopback());
    SimulatorState first = krntest::MakeState(10);
    server.SetState(first);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    // Checked first, before anything else: mode and address don't matter.
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_ALREADY_ACTIVE);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, other.Address().c_str()), KRN_INIT_ALREADY_ACTIVE);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, ""), KRN_INIT_ALREADY_ACTIVE);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, nullptr), KRN_INIT_ALREADY_ACTIVE);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_ALREADY_ACTIVE);
    EXPECT_TRUE(adb.Calls().empty()) << "result 2 runs no command";
    EXPECT_TRUE(ActiveSnapshotIs(first));

    // The running session keeps applying replies, from the same server.
    SimulatorState second = krntest::MakeState(11);
    server.SetState(second);
    EXPECT_TRUE(krntest::WaitUntil([&] { return ActiveSnapshotIs(second); }, kFewCyclesMs));
    std::uint64_t connections = server.Connections();
    EXPECT_TRUE(server.WaitForConnections(connections + 5, kFewCyclesMs));
    EXPECT_EQ(other.Connections(), 0u);
    EXPECT_EQ(krntest::CountText(kQuitText), 0u) << "nothing was stopped";

    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(krntest::CountText(kQuitText), 1u) << "one loop only";
}

// --- The loop's texts --------------------------------------------------------

TEST(SyncLoopTexts, SendFailureEveryCycleWhileNoServerListensThenRecovery) {
    krntest::CaptureTexts();
    auto server = std::make_unique<krntest::TestServer>();
    ASSERT_TRUE(server->StartOnOwnLoopback());
    std::string address = server->Address();
    SimulatorState first = krntest::MakeState(12);
    server->SetState(first);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, address.c_str()), KRN_INIT_OK);

    server.reset();  // nothing listens there any more
    Clock::time_point stopped = Clock::now();
    ASSERT_TRUE(krntest::WaitUntil([] { return CountTextsWithPrefix(kSendFailedPrefix) >= 10; }, kFewCyclesMs));
    long long window = MillisecondsSince(stopped);
    std::vector<std::string> failures = TextsWithPrefix(kSendFailedPrefix);
    for (const std::string& text : failures) EXPECT_TRUE(IsSendFailedText(text)) << text;
    EXPECT_LE(failures.size(), static_cast<std::size_t>(window / 6 + 2)) << "at most one text per cycle";
    EXPECT_EQ(krntest::CountText(kQuitText), 0u) << "failures never end the loop";
    EXPECT_TRUE(ActiveSnapshotIs(first)) << "the last reply stays";

    // The loop went on cycling: a server that comes back is used again.
    krntest::TestServer again;
    ASSERT_TRUE(again.Start(address, 8000));
    SimulatorState later = krntest::MakeState(13);
    again.SetState(later);
    EXPECT_TRUE(krntest::WaitUntil([&] { return ActiveSnapshotIs(later); }, kFewCyclesMs));

    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
}

TEST(SyncLoopTexts, EachFlaggedReplyGivesOneTextAndOneRecordInOrder) {
    krntest::CaptureTexts();
    SimulatorState plain = krntest::MakeState(14);
    ReplyQueue replies(plain);
    krntest::TestServer server;
    replies.ServeFrom(server);
    ASSERT_TRUE(server.StartOnOwnLoopback());
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    SimulatorState seven = krntest::WithEvent(krntest::MakeState(15), 7, 0x11);
    SimulatorState minusThree = krntest::WithEvent(krntest::MakeState(16), -3, 0x22);
    minusThree.eventPending = 255;  // any nonzero byte flags an event
    // eventPending zero: whatever `event` holds, nothing is queued.
    SimulatorState unflagged = krntest::WithEvent(krntest::MakeState(17), 99, 0x33);
    unflagged.eventPending = 0;
    replies.Push(seven);
    replies.Push(seven);  // byte for byte the same event twice: queued twice
    replies.Push(minusThree);
    replies.SetAfter(unflagged);
    std::uint64_t connections = server.Connections();
    ASSERT_TRUE(krntest::WaitUntil([&] { return replies.Empty(); }, kFewCyclesMs));
    ASSERT_TRUE(server.WaitForConnections(connections + 10, kFewCyclesMs));
    ASSERT_TRUE(krntest::WaitUntil([&] { return ActiveSnapshotIs(unflagged); }, kFewCyclesMs));

    EXPECT_EQ(TextsWithPrefix(kEventPrefix),
              (std::vector<std::string>{"new event happen! type = 7", "new event happen! type = 7",
                                        "new event happen! type = -3"}));
    std::vector<EventRecord> events = DrainEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(krntest::SameBytes(&events[0], &seven.event, sizeof(EventRecord)));
    EXPECT_TRUE(krntest::SameBytes(&events[1], &seven.event, sizeof(EventRecord)));
    EXPECT_TRUE(krntest::SameBytes(&events[2], &minusThree.event, sizeof(EventRecord)));

    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    EXPECT_EQ(krntest::Texts().back(), kQuitText);
}

// --- Shut-down ----------------------------------------------------------------

TEST(Shutdown, WithoutASessionOnlySaysSoEachTime) {
    krntest::CaptureTexts();
    KRN_Quit_S();
    KRN_Quit_S();
    EXPECT_EQ(krntest::Texts(), (std::vector<std::string>{kShutdownText, kShutdownText}));
    SetPrintCallback(nullptr);
    KRN_Quit_S();  // without a callback the text is dropped
    EXPECT_EQ(krntest::Texts().size(), 2u);

    // Shut-down cleared runFlag; start-up sets it again.
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
}

TEST(Shutdown, TwiceAfterASessionEndsItOnce) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(18));
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    KRN_Quit_S();
    EXPECT_TRUE(QueriesAnswerZero());
    KRN_Quit_S();
    EXPECT_EQ(krntest::CountText(kShutdownText), 2u);
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(krntest::CountText(kQuitText), 1u);

    // The second shut-down released nothing more: the network layer of the
    // process (the test server's included) still works for a new session.
    std::uint64_t connections = server.Connections();
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_TRUE(server.WaitForConnections(connections + 3, kFewCyclesMs));
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
}

TEST(Shutdown, WithNoCallbackBehavesTheSame) {
    SetPrintCallback(nullptr);
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::WithEvent(krntest::MakeState(19), 4));
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_FALSE(DrainEvents().empty());
    KRN_Quit_S();
    EXPECT_TRUE(QueriesAnswerZero());
    // The loop has ended once the next start-up can start its own.
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    KRN_Quit_S();
}

TEST(NetworkSession, StartQuitStartWaitsForANewFirstReplyAndKeepsWhatCarriesOver) {
    krntest::CaptureTexts();
    SimulatorState withEvent = krntest::WithEvent(krntest::MakeState(20), 11);
    SimulatorState plain = krntest::MakeState(21);
    ReplyQueue replies(plain);
    replies.Push(withEvent);
    krntest::TestServer server;
    replies.ServeFrom(server);
    ASSERT_TRUE(server.StartOnOwnLoopback());
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    PoseRecord poses[3];
    KRN_GetSyncPose_S(2, poses, 3);  // asks for origin 2 from now on
    KRN_Quit_S();
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));

    // The next session's server answers only from its 16th connection on:
    // start-up must wait for that reply, not reuse the old session's.
    SimulatorState fresh = krntest::MakeState(22, 2);
    replies.SetAfter(fresh);
    std::vector<Action> refusals(15, Action{Fault::CloseEarly, 0, 0});
    server.Script(refusals);
    std::uint64_t connections = server.Connections();
    std::uint64_t wholeReplies = server.WholeRepliesSent();
    std::size_t requestsBefore = server.Requests().size();

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_GE(server.Connections(), connections + 16);
    EXPECT_GT(server.WholeRepliesSent(), wholeReplies);
    EXPECT_TRUE(ActiveSnapshotIs(fresh));
    std::vector<SyncRequest> requests = server.Requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) EXPECT_EQ(BytesOf(requests[i]), RequestBytes(2));
    // The event of the first session was not taken then: it comes out now.
    std::vector<EventRecord> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 11);

    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
}

// --- A host's view of a whole session ------------------------------------------

TEST(HostProgram, SeesRepliesAppliedAndEndsWhileTheServerHangs) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetReplyMaker([](const SyncRequest&, std::uint64_t exchange) {
        SimulatorState state = krntest::MakeState(30);
        state.headset.degreeOfFreedom = static_cast<std::int32_t>(exchange) + 1;
        return state;
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    std::int32_t seen = KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET);
    EXPECT_GE(seen, 1);
    EXPECT_TRUE(
        krntest::WaitUntil([&] { return KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET) >= seen + 20; }, kFewCyclesMs))
        << "each reply replaces the state the host reads";

    server.SetDefault({Fault::Hang, 0, 0});
    ASSERT_TRUE(server.WaitForHang(kFewCyclesMs));
    KRN_Quit_S();
    EXPECT_TRUE(QueriesAnswerZero());
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    EXPECT_EQ(krntest::Texts().back(), kQuitText);
}

}  // namespace
