// Event polling: order, duplicates, the pending flag, whole records, records
// carried into the next session, and concurrent pollers.
#include "live_session.h"

#include <atomic>
#include <limits>
#include <thread>

namespace {

// Sends replies that carry chosen events into a live session and checks what KRN_PollEventQueue_S
// hands back. Tests build records with MakeEvent, wrap them with Carrying and pass them to Send,
// which returns only once the last reply has been applied, so the polls need no waiting. Polls and
// QueueIsEmpty take from the queue as they check it, so the order of the checks is the order
// expected of the records. A record left behind would come out in a later session, so every test
// ends by checking that the queue is empty.
class EventPolling : public querytest::LiveSession {};

using querytest::AllBytes;

// An event whose every byte tells it apart from the others.
EventRecord MakeEvent(std::int32_t type, unsigned char seed) {
    EventRecord event;
    event.type = type;
    // Wraps modulo 256: seed 0x10 gives 0x10, 0x1B, 0x26 and so on. Two different seeds differ at
    // every payload position.
    for (std::size_t i = 0; i < sizeof event.payload; ++i) event.payload[i] = static_cast<unsigned char>(seed + 11 * i);
    return event;
}

SimulatorState Carrying(const EventRecord& event, std::uint8_t pending = 1, std::uint32_t seed = 40) {
    SimulatorState state = krntest::MakeState(seed, 0);
    // Stored as given, so a test can pair a zero flag with a fully filled event.
    state.eventPending = pending;
    state.event = event;
    return state;
}

::testing::AssertionResult Polls(const EventRecord& expected) {
    EventRecord got;
    // A byte the poll fails to write stays 0xEE and shows up as a mismatch, unless 0xEE is what
    // was expected there.
    std::memset(&got, 0xEE, sizeof got);
    if (KRN_PollEventQueue_S(&got) != 1) return ::testing::AssertionFailure() << "poll returned false";
    if (!krntest::SameBytes(&got, &expected, sizeof got)) {
        return ::testing::AssertionFailure() << "got type " << got.type << ", expected " << expected.type;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult QueueIsEmpty() {
    EventRecord got;
    std::memset(&got, 0xEE, sizeof got);
    // On this path the poll has already removed a record, so the checks after it see a queue that
    // is one shorter.
    if (KRN_PollEventQueue_S(&got) != 0) return ::testing::AssertionFailure() << "took type " << got.type;
    if (!AllBytes(got, 0xEE)) return ::testing::AssertionFailure() << "a false poll wrote the record";
    return ::testing::AssertionSuccess();
}

TEST_F(EventPolling, ComeOutInOrderDuplicatesKept) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    EXPECT_TRUE(QueueIsEmpty());
    EventRecord a = MakeEvent(1, 0x10), b = MakeEvent(2, 0x20), c = MakeEvent(3, 0x30);
    // c twice in a row catches merging of neighbours; a again at the end catches dropping of
    // anything seen before.
    ASSERT_TRUE(Send({Carrying(a), Carrying(b), Carrying(c), Carrying(c), Carrying(a)}));
    EXPECT_TRUE(Polls(a));
    EXPECT_TRUE(Polls(b));
    EXPECT_TRUE(Polls(c));
    EXPECT_TRUE(Polls(c));
    EXPECT_TRUE(Polls(a));
    EXPECT_TRUE(QueueIsEmpty());
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(EventPolling, OnlyAFlaggedReplyQueuesItsEvent) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    struct PendingCase {
        std::uint8_t pending;
        bool queued;
    };
    // The unflagged reply goes first with type 100. Were it queued, the first Polls would get 100
    // instead of 101.
    const PendingCase cases[] = {{0, false}, {1, true}, {2, true}, {255, true}, {0x80, true}};
    std::vector<SimulatorState> replies;
    std::vector<EventRecord> expected;
    unsigned char seed = 1;
    for (const PendingCase& c : cases) {
        EventRecord event = MakeEvent(100 + c.pending, seed++);
        replies.push_back(Carrying(event, c.pending));
        if (c.queued) expected.push_back(event);
    }
    ASSERT_TRUE(Send(replies));
    for (const EventRecord& event : expected) EXPECT_TRUE(Polls(event));
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(EventPolling, RecordsOfAnyTypeComeBackWhole) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    // 0x01000000 is 1 with its bytes reversed, so a swapped type cannot pass for the right one.
    const std::int32_t types[] = {
        0, -1, 1, 42, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0x01000000};
    std::vector<SimulatorState> replies;
    std::vector<EventRecord> events;
    unsigned char seed = 0x50;
    for (std::int32_t type : types) {
        events.push_back(MakeEvent(type, seed));
        // Steps 0x50, 0x75, 0x9A and so on; the sixth seed wraps from 265 to 9.
        seed = static_cast<unsigned char>(seed + 37);
        replies.push_back(Carrying(events.back()));
    }
    // Payload bytes of every value, zero and 0xFF among them.
    EventRecord extremes;
    extremes.type = 0;
    std::memset(extremes.payload, 0, sizeof extremes.payload);
    // Fills payload bytes 14 to 27, so the record starts with a zero type and 14 zero bytes.
    std::memset(extremes.payload + 14, 0xFF, 14);
    events.push_back(extremes);
    replies.push_back(Carrying(extremes));
    ASSERT_TRUE(Send(replies));
    for (const EventRecord& event : events) EXPECT_TRUE(Polls(event));
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(EventPolling, RecordsLeftFromASessionComeFirstInTheNext) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    EventRecord a = MakeEvent(-7, 1), b = MakeEvent(8, 2), c = MakeEvent(9, 3);
    ASSERT_TRUE(Send({Carrying(a), Carrying(b)}));
    End();
    EXPECT_EQ(KRN_PollEventQueue_S(nullptr), 0);
    EXPECT_TRUE(QueueIsEmpty());  // no session: false, nothing taken

    ASSERT_TRUE(Begin(krntest::MakeState(2, 0)));
    ASSERT_TRUE(Send({Carrying(c)}));
    EXPECT_TRUE(Polls(a));
    EXPECT_TRUE(Polls(b));
    EXPECT_TRUE(Polls(c));
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(EventPolling, TwoPollersShareOneRecord) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EventRecord event = MakeEvent(round, static_cast<unsigned char>(round));
        ASSERT_TRUE(Send({Carrying(event)}));
        std::atomic<int> ready{0};
        std::uint8_t results[2] = {0, 0};
        EventRecord taken[2];
        auto poller = [&](int i) {
            ++ready;
            // Holds each thread until both have arrived, so that the two polls run as close
            // together as possible.
            while (ready.load() < 2) {}
            results[i] = KRN_PollEventQueue_S(&taken[i]);
        };
        std::thread first(poller, 0), second(poller, 1);
        first.join();
        second.join();
        // A sum of 0 means the record was lost, 2 that both pollers got it. The line below relies
        // on there being exactly one winner.
        ASSERT_EQ(results[0] + results[1], 1);
        EXPECT_TRUE(krntest::SameBytes(&taken[results[0] ? 0 : 1], &event, sizeof event));
        EXPECT_TRUE(QueueIsEmpty());
    }
}

}  // namespace
