#include "platform/clock.h"
#include "platform/command.h"
#include "platform/net.h"

#include "netio.h"
#include "test_hooks.h"
#include "test_platform.h"
#include "test_server.h"
#include "states.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class PlatformNet : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(krn::NetStartup(), 0);
        ASSERT_TRUE(krn::WaiterOpen(&waiter_));
        ASSERT_TRUE(krn::WakeOpen(&wake_));
    }
    void TearDown() override {
        krn::WakeClose(&wake_);
        krn::WaiterClose(&waiter_);
        krn::NetCleanup();
    }

    static krn::Ipv4Endpoint EndpointOf(const std::string& ip, std::uint16_t port) {
        krn::Ipv4Endpoint endpoint{};
        endpoint.family = krn::kAddressFamilyIpv4;
        endpoint.portNetworkOrder = krn::HostToNetwork16(port);
        EXPECT_TRUE(krn::ParseIpv4Address(ip.c_str(), &endpoint.addressNetworkOrder));
        return endpoint;
    }

    // An exchange bounded `ms` from now, idle or not.
    krn::Exchange Within(unsigned ms) { return {&waiter_, &wake_, krn::MonotonicMilliseconds() + ms, ms}; }

    // A socket connected to the server with the request sent.
    krn::SocketHandle Ask(const krntest::TestServer& server) {
        krn::SocketHandle s = krn::SocketOpenStream(&waiter_);
        EXPECT_NE(s, krn::kNoSocket);
        EXPECT_EQ(krn::SocketConnect(s, EndpointOf(server.Address(), server.Port()), Within(10000)),
                  krn::WaitOutcome::Done);
        SyncRequest request = krntest::MakeRequest();
        EXPECT_EQ(krn::SocketSend(s, &request, sizeof request), 24);
        return s;
    }

    krn::SocketWaiter waiter_{};
    krn::WakeSignal wake_{};
};

TEST_F(PlatformNet, WholeReplyArrivesInPieces) {
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    SimulatorState sent = krntest::MakeState(7);
    server.SetState(sent);
    server.SetDefault({krntest::Fault::Pieces, 100, 2});

    krn::SocketHandle s = Ask(server);
    SimulatorState got{};
    EXPECT_EQ(krn::SocketReceiveWhole(s, &got, sizeof got, Within(10000)), krn::WaitOutcome::Done);
    EXPECT_TRUE(krntest::SameBytes(&got, &sent, sizeof got));
    krn::SocketClose(s);
}

TEST_F(PlatformNet, ConnectionEndingEarlyIsAFailedReceive) {
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    server.Script(
        {{krntest::Fault::CloseEarly, 727, 0}, {krntest::Fault::CloseEarly, 0, 0}, {krntest::Fault::Reset, 0, 0}});
    for (int i = 0; i < 3; ++i) {
        krn::SocketHandle s = Ask(server);
        SimulatorState got{};
        EXPECT_EQ(krn::SocketReceiveWhole(s, &got, sizeof got, Within(10000)), krn::WaitOutcome::Failed)
            << "exchange " << i;
        krn::SocketClose(s);
    }
}

// The server sends part of a reply and closes, and the socket reports the
// close in the same look as the data (Windows may; Wine reports them apart,
// so the test point hands them over together): the close is reported only
// once, so the receive must not wait for another word once the data is
// read. It ends at once, not at the idle bound (10 s here).
TEST_F(PlatformNet, CloseReportedWithTheDataEndsACutReceiveAtOnce) {
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    std::atomic<bool> closed{false};
    server.SetExchangeObserver([&](std::uint64_t, const krntest::Action&, bool) { closed = true; });
    krntest::ResetCloseMerge();
    KrnTestSetPointHandler(krntest::MergeCloseIntoFirstRead);
    for (std::size_t cut : {std::size_t{300}, std::size_t{727}}) {
        closed = false;
        server.Script({{krntest::Fault::CloseEarly, cut, 0}});
        krn::SocketHandle s = Ask(server);
        // The data and the close are both in before the receive looks.
        ASSERT_TRUE(krntest::WaitUntil([&] { return closed.load(); }, 10000));
        std::this_thread::sleep_for(100ms);
        krntest::ResetCloseMerge();
        SimulatorState got{};
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(krn::SocketReceiveWhole(s, &got, sizeof got, Within(10000)), krn::WaitOutcome::Failed)
            << "cut after " << cut;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "cut after " << cut << ": waited for a word";
        krn::SocketClose(s);
    }
    KrnTestSetPointHandler(nullptr);
}

// A cut reply in two pieces whose close the socket reports in the same look
// as the second piece, still unread (Windows may; Wine never does, so the
// test point brings it about): nothing more is signalled after that look, so
// the receive reads on after the piece and ends at once, not at the idle
// bound (run with the receive looking for another word after a piece read
// once the close had come, it waited out the bound). The server holds the
// connection open meanwhile: Wine would signal its real close. POSIX makes
// no looks: there the server closes and the cut reply just fails.
std::atomic<bool> sendRest{false};
std::atomic<bool> restSent{false};
std::atomic<bool> receiveOver{false};
void SendTheRestAndClose() {
    sendRest = true;
    krntest::WaitUntil([] { return restSent.load(); }, 10000);
    std::this_thread::sleep_for(100ms);  // in before the look ends
}

TEST_F(PlatformNet, CloseReportedWithAnUnreadSecondPieceEndsACutReceiveAtOnce) {
    std::string error;
    netio::Socket listener = netio::Listen("127.0.0.1", 0, 1, &error);
    ASSERT_NE(listener, netio::kInvalid) << error;
    sendRest = false;
    restSent = false;
    receiveOver = false;
    std::thread server([&] {
        netio::Socket peer = netio::Accept(listener);
        SyncRequest request{};
        netio::ReceiveAll(peer, &request, sizeof request);
        SimulatorState reply = krntest::MakeState(8);
        const char* bytes = reinterpret_cast<const char*>(&reply);
        netio::SendAll(peer, bytes, 300);
        // Asked for by the merged look; where no look is made (POSIX), after
        // a moment anyway.
        bool merged = krntest::WaitUntil([] { return sendRest.load(); }, 500);
        netio::SendAll(peer, bytes + 300, 200);
        restSent = true;
        if (merged) krntest::WaitUntil([] { return receiveOver.load(); }, 20000);
        netio::Close(peer);
    });
    krntest::ResetCloseMerge();
    krntest::SetBeforeCloseMerge(SendTheRestAndClose);
    KrnTestSetPointHandler(krntest::MergeCloseIntoFirstRead);

    krn::SocketHandle s = krn::SocketOpenStream(&waiter_);
    ASSERT_NE(s, krn::kNoSocket);
    ASSERT_EQ(krn::SocketConnect(s, EndpointOf("127.0.0.1", netio::LocalPort(listener)), Within(10000)),
              krn::WaitOutcome::Done);
    SyncRequest request = krntest::MakeRequest();
    ASSERT_EQ(krn::SocketSend(s, &request, sizeof request), 24);
    // The first piece is in before the receive looks.
    std::this_thread::sleep_for(100ms);
    SimulatorState got{};
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(krn::SocketReceiveWhole(s, &got, sizeof got, Within(10000)), krn::WaitOutcome::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "waited for a word after the close";
    sendRest = true;
    receiveOver = true;
    server.join();
    krn::SocketClose(s);
    netio::Close(listener);
    KrnTestSetPointHandler(nullptr);
    krntest::SetBeforeCloseMerge(nullptr);
}

// Where the system refuses the initial retransmission time-out of a connect
// (systems before Windows 8, Wine), it is asked once, not for every
// exchange's socket (run with the refusal not remembered, every socket asked
// again: a call to the network stack each cycle). POSIX asks nothing.
std::atomic<int> rtoAsked{0};
std::atomic<int> rtoAskedAfterARefusal{0};
std::atomic<bool> rtoRefused{false};
void CountRtoAsks(int point, void* data) {
    if (point != KRN_TEST_POINT_INITIAL_RTO_ASKED) return;
    ++rtoAsked;
    if (rtoRefused.load()) ++rtoAskedAfterARefusal;
    if (*static_cast<bool*>(data)) rtoRefused = true;
}

TEST_F(PlatformNet, ARefusedConnectOptionIsAskedOnce) {
    KrnTestSetPointHandler(CountRtoAsks);
    for (int i = 0; i < 5; ++i) {
        krn::SocketHandle s = krn::SocketOpenStream(&waiter_);
        ASSERT_NE(s, krn::kNoSocket);
        krn::SocketPrepareForExchange(s);
        krn::SocketClose(s);
    }
    KrnTestSetPointHandler(nullptr);
    EXPECT_EQ(rtoAskedAfterARefusal.load(), 0) << rtoAsked.load() << " asks";
}

// A server that accepts and never answers holds a receive only until the
// exchange's deadline.
TEST_F(PlatformNet, DeadlineEndsAReceiveFromAHangingServer) {
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    server.SetDefault({krntest::Fault::Hang, 0, 0});
    krn::SocketHandle s = Ask(server);
    SimulatorState got{};
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(krn::SocketReceiveWhole(s, &got, sizeof got, Within(300)), krn::WaitOutcome::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    krn::SocketClose(s);
    server.ReleaseHangs();
}

// Another thread raises the wake: the receive returns at once, and the socket
// is still the caller's to close (nobody closed it under it).
TEST_F(PlatformNet, WakeInterruptsABlockedReceive) {
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    server.SetDefault({krntest::Fault::Hang, 0, 0});
    krn::SocketHandle s = Ask(server);
    ASSERT_TRUE(server.WaitForHang(10000));

    auto receive = std::async(std::launch::async, [&] {
        SimulatorState got{};
        return krn::SocketReceiveWhole(s, &got, sizeof got, Within(60000));
    });
    EXPECT_EQ(receive.wait_for(200ms), std::future_status::timeout) << "receive did not block";
    krn::WakeRaise(wake_);
    ASSERT_EQ(receive.wait_for(10s), std::future_status::ready) << "the wake did not end the receive";
    EXPECT_EQ(receive.get(), krn::WaitOutcome::Interrupted);
    // A raised wake stays up: the next wait returns at once too.
    SimulatorState got{};
    EXPECT_EQ(krn::SocketReceiveWhole(s, &got, sizeof got, Within(60000)), krn::WaitOutcome::Interrupted);
    krn::SocketClose(s);
    server.ReleaseHangs();
}

// A connect to a listener whose backlog is full waits for the SYN to be
// accepted; the wake ends that wait, and so does the deadline.
TEST_F(PlatformNet, WakeAndDeadlineEndABlockedConnect) {
    std::string error;
    netio::Socket listener = netio::Listen("127.0.0.1", 0, 0, &error);
    ASSERT_NE(listener, netio::kInvalid) << error;
    krn::Ipv4Endpoint endpoint = EndpointOf("127.0.0.1", netio::LocalPort(listener));

    // Fill the backlog until one connect does not finish within 300 ms.
    std::vector<krn::SocketHandle> kept;
    krn::WaitOutcome outcome = krn::WaitOutcome::Done;
    for (int i = 0; i < 64 && outcome == krn::WaitOutcome::Done; ++i) {
        krn::SocketHandle s = krn::SocketOpenStream(&waiter_);
        outcome = krn::SocketConnect(s, endpoint, Within(300));
        kept.push_back(s);
    }
    ASSERT_EQ(outcome, krn::WaitOutcome::TimedOut) << "the backlog never filled";

    krn::SocketHandle s = krn::SocketOpenStream(&waiter_);
    auto connect = std::async(std::launch::async, [&] { return krn::SocketConnect(s, endpoint, Within(60000)); });
    EXPECT_EQ(connect.wait_for(200ms), std::future_status::timeout) << "connect did not block";
    krn::WakeRaise(wake_);
    ASSERT_EQ(connect.wait_for(10s), std::future_status::ready) << "the wake did not end the connect";
    EXPECT_EQ(connect.get(), krn::WaitOutcome::Interrupted);
    krn::SocketClose(s);
    for (krn::SocketHandle k : kept) krn::SocketClose(k);
    netio::Close(listener);
}

// The loop's pause runs from its start, so that work done before the wait
// counts towards it: it never ends before its length from the start, and a
// wait that comes after the length has passed returns at once. One timer,
// reused, as the loop uses it. Bounds are generous: only the order matters.
TEST(PlatformClock, PauseRunsFromItsStart) {
    using Clock = std::chrono::steady_clock;
    krn::PauseTimer pause{};
    ASSERT_TRUE(krn::PauseOpen(&pause));
    auto began = Clock::now();
    krn::PauseWait(&pause);
    EXPECT_LT(Clock::now() - began, 150ms) << "a wait with no pause started";
    const struct {
        std::chrono::milliseconds workBeforeWait;
        bool waitEndsAtOnce;
    } cases[] = {{0ms, false}, {100ms, false}, {300ms, true}, {0ms, false}};
    for (const auto& c : cases) {
        began = Clock::now();
        krn::PauseStart(&pause, 200);
        std::this_thread::sleep_for(c.workBeforeWait);
        auto waited = Clock::now();
        krn::PauseWait(&pause);
        auto ended = Clock::now();
        EXPECT_GE(ended - began, 199ms) << "work " << c.workBeforeWait.count() << " ms";
        if (c.waitEndsAtOnce) {
            EXPECT_LT(ended - waited, 150ms) << "the pause ran again from the wait";
        }
    }
    krn::PauseClose(&pause);
}

TEST_F(PlatformNet, AddressTexts) {
    struct AddressCase {
        const char* text;
        bool converts;
    };
    const AddressCase cases[] = {
        {"127.0.0.1", true},  {"192.168.1.20", true}, {"255.255.255.255", true}, {"0.0.0.0", true},
        {"", false},          {"localhost", false},   {"1.2.3", false},          {"1.2.3.4.5", false},
        {"256.1.1.1", false}, {"1.2.3.4 ", false},    {" 1.2.3.4", false},       {"::1", false},
        {"0x7f.0.0.1", false}};
    for (const auto& c : cases) {
        std::uint32_t address = 0;
        EXPECT_EQ(krn::ParseIpv4Address(c.text, &address), c.converts) << '"' << c.text << '"';
    }
    std::uint32_t address = 0;
    ASSERT_TRUE(krn::ParseIpv4Address("1.2.3.4", &address));
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
}

TEST(PlatformCommand, RedirectionWritesItsFileAndNothingReachesTheConsole) {
    std::remove("command_out.txt");
    EXPECT_EQ(krn::RunCommandLine("echo hello> command_out.txt", 20000), krn::CommandOutcome::Ended);
    std::ifstream in("command_out.txt");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "the redirection wrote no file";
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    EXPECT_EQ(line, "hello");
}

TEST(PlatformCommand, WaitsForTheCommandToEnd) {
    std::remove("late.txt");
    // The file appears only at the end of the command line; if the runner
    // returned early it would not be there yet.
    krn::RunCommandLine("echo one> first.txt && echo two> first2.txt && echo done> late.txt", 20000);
    std::ifstream in("late.txt");
    EXPECT_TRUE(in.good());
}

// The exit status is the line's own, also when the line ends the
// interpreter itself with "exit" before anything after it could run.
TEST(PlatformCommand, GivesTheLinesExitStatus) {
    for (int status : {0, 1, 3, 255}) {
        int got = -2;
        EXPECT_EQ(krn::RunCommandLine(("exit " + std::to_string(status)).c_str(), 20000, &got),
                  krn::CommandOutcome::Ended);
        EXPECT_EQ(got, status) << "exit " << status;
    }
}

// COMSPEC names the interpreter only by a full path: a relative name would be
// looked for in the current directory, where anyone who can write the
// library's files can plant a program. Here a program that ignores the
// command line is planted under that name; the command still runs.
TEST(PlatformCommand, ARelativeComspecIsIgnored) {
    if (krntest::ExecutableSuffix() != ".exe") GTEST_SKIP() << "COMSPEC is read only on Windows";
    {
        std::ifstream from(krntest::OwnDirectory() + "/krn_test_sleeper.exe", std::ios::binary);
        std::ofstream to("planted_shell.exe", std::ios::binary);
        ASSERT_TRUE(from && to);
        to << from.rdbuf();
    }
    const std::string saved = krntest::GetEnvironment("COMSPEC");
    krntest::SetEnvironment("COMSPEC", "planted_shell.exe");
    std::remove("comspec_out.txt");
    krn::CommandOutcome outcome = krn::RunCommandLine("echo ran> comspec_out.txt", 20000);
    krntest::SetEnvironment("COMSPEC", saved);
    EXPECT_EQ(outcome, krn::CommandOutcome::Ended);
    EXPECT_TRUE(std::ifstream("comspec_out.txt").good()) << "the planted interpreter ran instead of cmd.exe";
}

}  // namespace
