#include "Korrin_Simulator.h"

#include "states.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

namespace {

using krntest::Behaviour;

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
    server.SetDefault({Behaviour::Hang, 0, 0});
    ASSERT_TRUE(server.WaitForHang(5000));
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", 5000));
}

}  // namespace
