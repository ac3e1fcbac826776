#include "Korrin_Simulator.h"

#include "fake_adb.h"
#include "states.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

namespace {

TEST(UsbSession, RunsTheDebugBridgeThenTalksToTheForwardedPort) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    adb.SetDeviceList("List of devices attached\n1WMHH8B1C20542\tdevice\n\n", krntest::kRealAdbDaemonStderr);
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 5000));
    server.SetState(krntest::MakeState(9));

    ASSERT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_OK);
    EXPECT_EQ(adb.Calls(), (std::vector<std::string>{"devices", "forward tcp:5000 tcp:8000"}));
    KRN_Quit_S();
}

TEST(UsbSession, RealAdbOutputWithNoDeviceIsResultThree) {
    krntest::FakeAdb adb;
    adb.SetDeviceList(krntest::kRealAdbNoDeviceStdout, krntest::kRealAdbDaemonStderr);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_USB_DEVICE);
    EXPECT_EQ(adb.Calls(), (std::vector<std::string>{"devices"}));
}

}  // namespace
