// With 500 ephemeral ports and no reuse of ports in TIME_WAIT, several
// thousand exchanges in a row must all succeed: each exchange's socket is
// closed so that its port is free again at once. A control at the end shows
// that the same namespace runs out of ports within about 500 connections
// when the client closes first in the ordinary way.
#include "process_probe.h"
#include "stamped.h"
#include "states.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(PortExhaustion, ThousandsOfExchangesThroughFiveHundredPorts) {
    std::string reason;
    if (!reltest::EnterSmallPortRangeNamespace(&reason)) {
        GTEST_SKIP() << "port exhaustion can't be set up here: " << reason;
    }
    const std::uint64_t exchanges = reltest::EnvCount("KRN_PORT_EXCHANGES", 3000);
    reltest::CountTexts();
    reltest::TextTally& tally = reltest::Tally();
    krntest::TestServer server;
    server.KeepRequests(false);
    server.SetState(krntest::MakeState(11));
    ASSERT_TRUE(server.Start("127.0.0.1", 8000));

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, "127.0.0.1"), KRN_INIT_OK);
    bool done = krntest::WaitUntil([&] { return server.WholeRepliesSent() >= exchanges || tally.sendFailed > 0; },
                                   10 * 60 * 1000);
    long quitMs = reltest::QuitAndWait();
    EXPECT_TRUE(done);
    EXPECT_GE(quitMs, 0);
    std::uint64_t served = server.WholeRepliesSent();
    std::uint64_t connections = server.Connections();
    EXPECT_EQ(tally.sendFailed.load(), 0u) << "exchanges failed after " << served << " whole replies";
    EXPECT_GE(served, exchanges);
    // Every connection the library made was a whole exchange, save perhaps
    // the one that shut-down cut.
    EXPECT_LE(connections, served + 1);

    // The control: connect and close first, leaving each port in TIME_WAIT.
    std::uint64_t controlConnects = 0;
    bool ranOut = false;
    for (int i = 0; i < 2000 && !ranOut; ++i) {
        netio::Socket client = netio::Connect("127.0.0.1", 8000);
        if (client == netio::kInvalid) {
            ranOut = true;
        } else {
            ++controlConnects;
            netio::Close(client);
        }
    }
    EXPECT_TRUE(ranOut) << "the port range did not bite: " << controlConnects << " ordinary connections all worked";
    std::printf(
        "%llu exchanges through 500 ephemeral ports with no failed send; ordinary connections ran out "
        "after %llu\n",
        static_cast<unsigned long long>(served), static_cast<unsigned long long>(controlConnects));
    server.Stop();
}

}  // namespace
