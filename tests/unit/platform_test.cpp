#include "platform/clock.h"
#include "platform/command.h"
#include "platform/net.h"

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
    void SetUp() override { ASSERT_EQ(krn::NetStartup(), 0); }
    void TearDown() override { krn::NetCleanup(); }

    static krn::Ipv4Endpoint EndpointOf(const std::string& ip, std::uint16_t port) {
        krn::Ipv4Endpoint endpoint{};
        endpoint.family = krn::kAddressFamilyIpv4;
        endpoint.portNetworkOrder = krn::HostToNetwork16(port);
        EXPECT_TRUE(krn::ParseIpv4Address(ip.c_str(), &endpoint.addressNetworkOrder));
        return endpoint;
    }
};

TEST_F(PlatformNet, WholeReplyArrivesInPieces) {
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    SimulatorState sent = krntest::MakeState(7);
    server.SetState(sent);
    server.SetDefault({krntest::Behaviour::ReplyInPieces, 100, 2});

    krn::SocketHandle s = krn::SocketOpenStream();
    ASSERT_NE(s, krn::kNoSocket);
    ASSERT_EQ(krn::SocketConnect(s, EndpointOf(server.Address(), server.Port())), 0);
    SyncRequest request{};
    ASSERT_EQ(krn::SocketSend(s, &request, sizeof request), 24);
    SimulatorState got{};
    EXPECT_TRUE(krn::SocketReceiveWhole(s, &got, sizeof got, nullptr));
    EXPECT_TRUE(krntest::SameBytes(&got, &sent, sizeof got));
    krn::SocketClose(s);
}

TEST_F(PlatformNet, ConnectionEndingEarlyIsAFailedReceive) {
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    server.Script({{krntest::Behaviour::CutAfter, 727, 0}, {krntest::Behaviour::CloseWithoutReply, 0, 0}});
    for (int i = 0; i < 2; ++i) {
        krn::SocketHandle s = krn::SocketOpenStream();
        ASSERT_EQ(krn::SocketConnect(s, EndpointOf(server.Address(), server.Port())), 0);
        SyncRequest request{};
        ASSERT_EQ(krn::SocketSend(s, &request, sizeof request), 24);
        SimulatorState got{};
        EXPECT_FALSE(krn::SocketReceiveWhole(s, &got, sizeof got, nullptr)) << "exchange " << i;
        krn::SocketClose(s);
    }
}

// A receive that waits on a hanging server returns once another thread takes
// the socket out of the shared slot and closes it.
TEST_F(PlatformNet, ClosingTheSlotWakesABlockedReceive) {
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    server.SetDefault({krntest::Behaviour::Hang, 0, 0});

    std::atomic<krn::SocketHandle> slot{krn::kNoSocket};
    krn::SocketHandle s = krn::SocketOpenStream();
    slot.store(s);
    ASSERT_EQ(krn::SocketConnect(s, EndpointOf(server.Address(), server.Port())), 0);
    SyncRequest request{};
    ASSERT_EQ(krn::SocketSend(s, &request, sizeof request), 24);
    ASSERT_TRUE(server.WaitForHang(10000));

    auto receive = std::async(std::launch::async, [&] {
        SimulatorState got{};
        return krn::SocketReceiveWhole(s, &got, sizeof got, &slot);
    });
    EXPECT_EQ(receive.wait_for(200ms), std::future_status::timeout) << "receive did not block";
    krn::SocketCloseSlot(slot);
    ASSERT_EQ(receive.wait_for(10s), std::future_status::ready) << "closing did not wake the receive";
    EXPECT_FALSE(receive.get());
    EXPECT_EQ(slot.load(), krn::kNoSocket);
    krn::SocketCloseSlot(slot);  // the slot is empty now: closes nothing
}

// A connect to a listener whose backlog is full waits for the SYN to be
// accepted; closing the socket from another thread ends the wait.
TEST_F(PlatformNet, ClosingTheSlotWakesABlockedConnect) {
    std::string error;
    netio::Socket listener = netio::Listen("127.0.0.1", 0, 0, &error);
    ASSERT_NE(listener, netio::kInvalid) << error;
    krn::Ipv4Endpoint endpoint = EndpointOf("127.0.0.1", netio::LocalPort(listener));

    std::atomic<krn::SocketHandle> slot{krn::kNoSocket};
    std::atomic<int> connected{0};
    std::atomic<bool> lastReturned{false};
    std::vector<krn::SocketHandle> kept;
    std::thread connector([&] {
        // Fill the backlog until one connect blocks; the slot names the
        // socket of the connect in progress.
        for (int i = 0; i < 64; ++i) {
            krn::SocketHandle s = krn::SocketOpenStream();
            slot.store(s);
            int rc = krn::SocketConnect(s, endpoint);
            if (slot.load() != s || rc != 0) break;  // woken by the close
            kept.push_back(s);
            ++connected;
        }
        lastReturned = true;
    });

    // Wait until the connector is stuck: no new connect for a while.
    int seen = -1;
    for (int i = 0; i < 200 && !lastReturned; ++i) {
        std::this_thread::sleep_for(50ms);
        if (connected.load() == seen) break;
        seen = connected.load();
    }
    ASSERT_FALSE(lastReturned.load()) << "the backlog never filled";
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(lastReturned.load());
    krn::SocketCloseSlot(slot);
    EXPECT_TRUE(krntest::WaitUntil([&] { return lastReturned.load(); }, 10000))
        << "closing did not wake the connect";
    connector.join();
    for (krn::SocketHandle s : kept) krn::SocketClose(s);
    netio::Close(listener);
}

TEST_F(PlatformNet, AddressTexts) {
    struct AddressCase {
        const char* text;
        bool converts;
    };
    const AddressCase cases[] = {{"127.0.0.1", true}, {"192.168.1.20", true}, {"255.255.255.255", true},
                                 {"0.0.0.0", true},   {"", false},            {"localhost", false},
                                 {"1.2.3", false},    {"1.2.3.4.5", false},   {"256.1.1.1", false},
                                 {"1.2.3.4 ", false}, {" 1.2.3.4", false},    {"::1", false},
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
    krn::RunCommandLine("echo hello> command_out.txt", 20000);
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

}  // namespace
