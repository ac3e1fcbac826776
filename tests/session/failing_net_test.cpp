#include "Korrin_Simulator.h"

#include "fake_adb.h"
#include "texts.h"

#include <gtest/gtest.h>

namespace {

// The test variant of the library fails its network start-up with 10091.
TEST(FailingNetworkStart, ResultOneWithItsTextAndNothingElse) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NETWORK_START_FAILED);
    EXPECT_EQ(krntest::Texts(), (std::vector<std::string>{"WSAStartup failed with error: 10091\n"}));
    EXPECT_TRUE(adb.Calls().empty()) << "no command may run";
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, "127.0.0.1"), KRN_INIT_NETWORK_START_FAILED);
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 0);
}

}  // namespace
