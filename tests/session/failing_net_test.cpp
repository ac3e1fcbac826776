#include "Korrin_Simulator.h"

#include "fake_adb.h"
#include "session_support.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using namespace sessiontest;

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

// The network start-up comes before the address is looked at, and nothing
// after it runs: no command, no file, no thread, no connection.
TEST(FailingNetworkStart, ComesBeforeEverythingElseAndLeavesNothing) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    adb.SetDeviceList("List of devices attached\n1WMHH8B1C20542\tdevice\n\n");
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());

    const char* addresses[] = {server.Address().c_str(), "", nullptr, "localhost"};
    for (const char* address : addresses)
        EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, address), KRN_INIT_NETWORK_START_FAILED);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NETWORK_START_FAILED);

    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    std::vector<std::string> texts = krntest::Texts();
    EXPECT_EQ(texts, std::vector<std::string>(5, "WSAStartup failed with error: 10091\n"));
    EXPECT_EQ(server.Connections(), 0u);
    EXPECT_TRUE(adb.Calls().empty());
    EXPECT_FALSE(std::ifstream("usb_dev_info.txt").good());
    EXPECT_TRUE(QueriesAnswerZero());

    // No loop to stop: shut-down only says so.
    KRN_Quit_S();
    texts.push_back(kShutdownText);
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(krntest::Texts(), texts);

    // Without a callback the result is the same, silently.
    SetPrintCallback(nullptr);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_NETWORK_START_FAILED);
    EXPECT_EQ(krntest::Texts(), texts);
}

}  // namespace
