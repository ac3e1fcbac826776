// The server against a plain client: the exchange as the wire records have
// it, refusal of bad requests, and each fault as a client sees it.
#include "devsim_support.h"
#include "netio.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using devsimtest::Exchange;

// Chosen so the answers are easy to tell apart: the headset sits at y 0.5 and the floor height is
// 2, so origin 1 gives 2.5 and origin 0 gives 0.5. The event is due at time 0, so a clock pinned
// at 0 or later finds it pending at the first exchange.
const char* kConstant = R"({
  "floorHeight": 2,
  "headset": {"battery": 55, "pose": {"keyframes": [{"t": 0, "position": [0, 0.5, 0]}]}},
  "controllers": [{"renderModelName": "left", "buttons": [{"input": 3, "from": 0}]}],
  "events": [{"at": 0, "type": 77, "payloadHex": "0a0b"}]
})";

// A clock that stands still makes a reply depend on the origin and the pending event alone, so a
// test can compute the expected state for the same t. The lambda copies t because it is called
// long after this function has returned.
devsim::ServerOptions Pinned(double t) {
    devsim::ServerOptions options;
    options.clock = [t] { return t; };
    return options;
}

TEST(Server, AnswersEachConnectionWithOneWholeStateAndCloses) {
    devsim::Scenario scenario = devsim::ParseScenario(kConstant, "constant");
    auto server = devsimtest::StartOnOwnLoopback(scenario, Pinned(0.5));
    ASSERT_TRUE(server);
    // Starts as true so that the check below also proves that Exchange wrote its verdict.
    bool failed = true;
    std::string first = Exchange(server->Address(), server->Port(), 1, &failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(first.size(), 728u);
    SimulatorState state = devsimtest::AsState(first);
    // Evaluate is given the scenario, time and origin of the exchange; the event is laid over its
    // result by hand, since the memcmp compares all 728 bytes and a single differing field would
    // fail it.
    SimulatorState expected = devsim::Evaluate(scenario, 0.5, 1);
    expected.eventPending = 1;
    expected.event.type = 77;
    expected.event.payload[0] = 0x0A;
    expected.event.payload[1] = 0x0B;
    EXPECT_EQ(std::memcmp(&state, &expected, sizeof state), 0);
    // Element 7 carries the height: 0.5 from the keyframe plus the floor height of 2 for origin 1.
    EXPECT_FLOAT_EQ(state.poses[0].poseMatrix[7], 2.5f);
    EXPECT_EQ(state.poses[2].originModel, 1);
    // The event went out once; the next reply carries none.
    SimulatorState second = devsimtest::AsState(Exchange(server->Address(), server->Port(), 0));
    EXPECT_EQ(second.eventPending, 0);
    EXPECT_EQ(second.poses[0].originModel, 0);
    // Origin 0 leaves the floor height out, so the same keyframe now gives its plain 0.5.
    EXPECT_FLOAT_EQ(second.poses[0].poseMatrix[7], 0.5f);
    devsim::ServerStats stats = server->Stats();
    EXPECT_EQ(stats.connections, 2u);
    EXPECT_EQ(stats.replies, 2u);
    EXPECT_EQ(stats.eventsSent, 1u);
    // The first exchange asked for origin 1 and the second for 0, so 0 here shows that the later
    // request replaced the earlier one.
    EXPECT_EQ(stats.lastOrigin, 0);
}

TEST(Server, RefusesABadPrefixOrAShortRequestAndGoesOn) {
    std::mutex mutex;
    std::vector<std::string> notes;
    devsim::ServerOptions options = Pinned(0);
    options.requestTimeoutMs = 300;
    // The callback holds references to mutex and notes, so both are declared before the server and
    // outlive it. The lock is needed because the server may log while the test thread goes on.
    options.log = [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex);
        notes.push_back(text);
    };
    auto server = devsimtest::StartOnOwnLoopback(devsim::ParseScenario(kConstant, "constant"), options);
    ASSERT_TRUE(server);

    netio::Socket s = netio::Connect(server->Address(), server->Port());
    ASSERT_NE(s, netio::kInvalid);
    // Only the third byte is wrong, and all 24 bytes are sent, so the prefix is the one reason
    // left for refusing this request.
    unsigned char bad[24] = {0x5B, 0x72, 0x0B, 0x00};
    netio::SendAll(s, bad, sizeof bad);
    char byte;
    EXPECT_EQ(netio::Receive(s, &byte, 1), 0);  // closed with nothing sent
    netio::Close(s);

    s = netio::Connect(server->Address(), server->Port());
    ASSERT_NE(s, netio::kInvalid);
    // These 10 bytes hold the wrong prefix too, yet the second note below speaks of the missing
    // bytes: the prefix is judged only once a whole request is in.
    netio::SendAll(s, bad, 10);  // and then nothing: the server gives up
    // The end of the stream also counts as readable, so this returns when the server closes, after
    // about 300 ms; the 10 seconds are only a margin for a slow machine.
    EXPECT_TRUE(netio::WaitReadable(s, 10000));
    EXPECT_EQ(netio::Receive(s, &byte, 1), 0);
    netio::Close(s);

    EXPECT_EQ(Exchange(server->Address(), server->Port(), 0).size(), 728u);
    EXPECT_EQ(server->Stats().badRequests, 2u);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "bad request prefix 5B 72 0B 00 (expected 5B 72 0A 00); connection closed");
    EXPECT_EQ(notes[1], "no whole request within 300 ms (10 of 24 bytes); connection closed");
}

// Connections that send nothing wait beside the exchanges instead of ahead of
// them: with no request deadline at all (the longest an idle one could hold
// the port), a host's request that has come is answered while they stay
// open; past the bound on them, the oldest makes room.
TEST(Server, ConnectionsThatSendNothingNeverHoldUpARequestThatHasCome) {
    // In the last case the first kMaxPending connections fill the bound, the 12 after them push
    // out 12, and the first exchange pushes out one more: 13. That exchange then leaves its place
    // free, so the next two push out nobody. With kMaxPending - 1 idle ones the exchange takes the
    // last place and none has to go.
    const struct {
        std::size_t idle;
        std::size_t closedToMakeRoom;  // the oldest idle ones
    } cases[] = {{1, 0}, {3, 0}, {devserver::kMaxPending - 1, 0}, {devserver::kMaxPending + 12, 13}};
    for (const auto& c : cases) {
        devsim::ServerOptions options = Pinned(0);
        options.requestTimeoutMs = 0;
        auto server = devsimtest::StartOnOwnLoopback(devsim::ParseScenario(kConstant, "constant"), options);
        ASSERT_TRUE(server);
        std::vector<netio::Socket> idle;
        for (std::size_t k = 0; k < c.idle; ++k) {
            idle.push_back(netio::Connect(server->Address(), server->Port()));
            ASSERT_NE(idle.back(), netio::kInvalid);
            // Accepted in this order before the next (the order of eviction).
            EXPECT_TRUE(krntest::WaitUntil([&] { return server->Stats().connections == k + 1; }, 10000));
        }
        for (int exchange = 0; exchange < 3; ++exchange) {
            EXPECT_EQ(Exchange(server->Address(), server->Port(), 0).size(), 728u)
                << c.idle << " idle connections: exchange " << exchange;
        }
        // A request sent late on an idle connection is still taken.
        SyncRequest request{};
        const unsigned char prefix[4] = {0x5B, 0x72, 0x0A, 0x00};
        std::memcpy(request.requestPrefix, prefix, 4);
        // The newest connection is the last in line for eviction, so it is still open in every
        // case, even after 13 older ones were closed.
        netio::Socket last = idle.back();
        ASSERT_TRUE(netio::SendAll(last, &request, sizeof request));
        SimulatorState reply;
        EXPECT_TRUE(netio::ReceiveAll(last, &reply, sizeof reply)) << c.idle << " idle connections";
        std::size_t closed = 0;
        // Leaves out the last connection, which has just been served and so says nothing about
        // eviction.
        for (std::size_t k = 0; k + 1 < idle.size(); ++k) {
            // Nothing is ever sent to these connections, so readable means closed. Those expected
            // to go get up to 5 seconds for it; the others are looked at without waiting, which
            // keeps the long cases fast.
            bool gone = netio::WaitReadable(idle[k], k < c.closedToMakeRoom ? 5000 : 0);
            closed += gone;
            EXPECT_EQ(gone, k < c.closedToMakeRoom) << c.idle << " idle connections: connection " << k;
        }
        EXPECT_EQ(closed, c.closedToMakeRoom);
        // Stopping before the client sockets are closed keeps those closes from reaching the
        // counts checked below.
        server->Stop();
        for (netio::Socket s : idle) netio::Close(s);
        // Three plain exchanges and the late request on the last connection make 4; each
        // connection closed to make room counts as a bad request.
        EXPECT_EQ(server->Stats().replies, 4u);
        EXPECT_EQ(server->Stats().badRequests, c.closedToMakeRoom);
    }
}

// What the user's responder or finisher throws ends that exchange (its
// connection closed) and nothing more: the next is served.
TEST(Server, AnExchangeWhoseHandlerThrowsEndsAloneAndThePortServesOn) {
    const struct {
        const char* what;
        bool inResponder;
    } cases[] = {{"the responder", true}, {"the finisher", false}};
    for (const auto& c : cases) {
        devserver::SyncServer server;
        devserver::ServerOptions options;
        options.port = 0;
        bool inResponder = c.inResponder;
        // Exchanges are numbered from 0 and only number 0 throws, so the second client shows
        // whether the server outlived the exception. The flag is captured by value, so the handler
        // does not lean on the loop's variables.
        auto responder = [inResponder](const SyncRequest&, std::uint64_t exchange, SimulatorState*) {
            if (inResponder && exchange == 0) throw std::runtime_error("a responder that fails");
            return devserver::Plan{};
        };
        auto finisher = [inResponder](std::uint64_t exchange, const SyncRequest&, const SimulatorState&,
                                      const devserver::Plan&, bool) {
            if (!inResponder && exchange == 0) throw std::logic_error("a finisher that fails");
        };
        std::string error;
        ASSERT_TRUE(server.StartOnOwnLoopback(options, responder, finisher, &error)) << error;
        std::string first = Exchange(server.Address(), server.Port(), 0);
        // Before the finisher, the reply went out whole.
        EXPECT_EQ(first.size(), inResponder ? 0u : 728u) << c.what;
        EXPECT_EQ(Exchange(server.Address(), server.Port(), 0).size(), 728u) << c.what << ": the next exchange";
        server.Stop();
    }
}

// Each connection keeps a deadline of its own from its accept: idle ones are
// closed as theirs pass, while exchanges go on between.
TEST(Server, EachConnectionHasItsOwnRequestDeadline) {
    devsim::ServerOptions options = Pinned(0);
    options.requestTimeoutMs = 300;
    auto server = devsimtest::StartOnOwnLoopback(devsim::ParseScenario(kConstant, "constant"), options);
    ASSERT_TRUE(server);
    std::vector<netio::Socket> idle;
    // All three are open before the exchange starts, so the exchange has to be answered while
    // their 300 ms are still running or have just run out.
    for (int k = 0; k < 3; ++k) idle.push_back(netio::Connect(server->Address(), server->Port()));
    EXPECT_EQ(Exchange(server->Address(), server->Port(), 0).size(), 728u);
    for (netio::Socket s : idle) {
        EXPECT_TRUE(netio::WaitReadable(s, 10000));
        char byte;
        EXPECT_EQ(netio::Receive(s, &byte, 1), 0) << "closed with nothing sent";
        netio::Close(s);
    }
    EXPECT_EQ(Exchange(server->Address(), server->Port(), 0).size(), 728u);
    // One for each idle connection that ran out of time; the two good exchanges add nothing.
    EXPECT_EQ(server->Stats().badRequests, 3u);
}

struct FaultCase {
    const char* name;
    devsim::FaultKind kind;
};

// Without this, GoogleTest would print the bytes of the struct when a case fails.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ServerFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ServerFault, ClientSeesIt) {
    devsim::ServerOptions options = Pinned(0);
    devsim::FaultKind kind = GetParam().kind;
    // A share of 1 gives every exchange this fault, which is why the count at the end must be
    // exactly 5.
    options.faults.Share(kind) = 1;
    // A finite hang lets the client's receive come to an end, so all five exchanges can run one
    // after the other.
    options.faults.plans.hangMs = 300;
    devsim::Scenario scenario = devsim::ParseScenario(kConstant, "constant");
    auto server = devsimtest::StartOnOwnLoopback(scenario, options);
    ASSERT_TRUE(server);
    // Built from the same options as the server's own, so Decide(i) gives the choice the server
    // makes for exchange i. That lets the early close be checked to the exact byte count instead
    // of merely as shorter than 728.
    devsim::FaultPlan plan(options.faults);
    for (int i = 0; i < 5; ++i) {
        bool failed = false;
        std::string reply = Exchange(server->Address(), server->Port(), 0, &failed);
        switch (kind) {
            case devsim::FaultKind::Pieces:
                EXPECT_FALSE(failed);
                ASSERT_EQ(reply.size(), 728u);
                // Whole and right: the first carries the event once sent whole.
                EXPECT_EQ(devsimtest::AsState(reply).eventPending, i == 0 ? 1 : 0);
                break;
            case devsim::FaultKind::CloseEarly:
                EXPECT_FALSE(failed);
                EXPECT_EQ(reply.size(), plan.Decide(static_cast<std::uint64_t>(i)).bytes);
                break;
            case devsim::FaultKind::Hang: EXPECT_TRUE(reply.empty()); break;
            default:  // a reset: the receive fails (some stacks report a plain end)
                EXPECT_TRUE(reply.empty());
                break;
        }
    }
    devsim::ServerStats stats = server->Stats();
    EXPECT_EQ(stats.faults[static_cast<int>(kind)], 5u);
    // An event is only counted once a reply carrying it went out whole.
    EXPECT_EQ(stats.eventsSent, kind == devsim::FaultKind::Pieces ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerFault,
                         testing::Values(FaultCase{"hang", devsim::FaultKind::Hang},
                                         FaultCase{"reset", devsim::FaultKind::Reset},
                                         FaultCase{"close_early", devsim::FaultKind::CloseEarly},
                                         FaultCase{"pieces", devsim::FaultKind::Pieces}),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(Server, APauseHoldsExchangesUntilItEnds) {
    devsim::ServerOptions options = Pinned(0);
    // The pause covers 3 seconds from the start. The scenario clock is pinned at 0 and never
    // moves, so the pause must end by some other time for the reply below to arrive.
    options.faults.pauseAt = 0;
    options.faults.pauseFor = 3;
    auto server = devsimtest::StartOnOwnLoopback(devsim::ParseScenario(kConstant, "constant"), options);
    ASSERT_TRUE(server);
    netio::Socket s = netio::Connect(server->Address(), server->Port());
    ASSERT_NE(s, netio::kInvalid);
    SyncRequest request{};
    const unsigned char prefix[4] = {0x5B, 0x72, 0x0A, 0x00};
    std::memcpy(request.requestPrefix, prefix, 4);
    ASSERT_TRUE(netio::SendAll(s, &request, sizeof request));
    // Half a second lies well inside the 3 seconds, so silence here is the pause and not a slow
    // reply.
    EXPECT_FALSE(netio::WaitReadable(s, 500));
    EXPECT_TRUE(krntest::WaitUntil([&] { return server->Stats().paused; }, 10000));
    SimulatorState reply;
    // Blocks until the pause is over; the request sent before is answered on the same connection,
    // not dropped.
    EXPECT_TRUE(netio::ReceiveAll(s, &reply, sizeof reply));
    netio::Close(s);
    EXPECT_FALSE(server->Stats().paused);
}

TEST(Server, StopEndsAHangingExchange) {
    devsim::ServerOptions options = Pinned(0);
    options.faults.Share(devsim::FaultKind::Hang) = 1;
    options.faults.plans.hangMs = 0;  // until the peer closes
    auto server = devsimtest::StartOnOwnLoopback(devsim::ParseScenario(kConstant, "constant"), options);
    ASSERT_TRUE(server);
    // Read here while the client thread may be writing it, so it is atomic. The reply string is
    // not, and may only be read after the join; it starts as "x" so that an empty one proves the
    // exchange came back with nothing.
    std::atomic<bool> done{false};
    std::string reply = "x";
    std::thread client([&] {
        reply = Exchange(server->Address(), server->Port(), 0);
        done = true;
    });
    // The hang is counted only when it ends, so one connection with a count of still 0 means that
    // the exchange is under way.
    EXPECT_TRUE(krntest::WaitUntil(
        [&] {
            return server->Stats().faults[static_cast<int>(devsim::FaultKind::Hang)] == 0 &&
                   server->Stats().connections == 1;
        },
        10000));
    netio::SleepMilliseconds(100);
    EXPECT_FALSE(done.load());
    // Must come before the join: the device holds until its peer closes, and the peer waits for
    // the device, so joining first would never return.
    server->Stop();
    client.join();
    EXPECT_TRUE(reply.empty());
}

}  // namespace
