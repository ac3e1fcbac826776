#include "Korrin_Simulator.h"

#include "fake_adb.h"
#include "session_support.h"
#include "test_hooks.h"
#include "test_platform.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <chrono>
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

// --- The network layer's start-up and clean-up stay balanced -------------------

// Every start-up that started the network layer releases it once, on every
// path that does not leave a session running, and shut-down releases the
// session's; nothing releases what was never started. An extra clean-up
// would release a start-up of the host's own. A loop may hold a start-up of
// its own until it has ended, so the counts are compared once every loop
// has said "receive thread Quit!".
TEST(NetworkStartBalance, EachStartIsReleasedOnceOnEveryPath) {
    krntest::CaptureTexts();
    ASSERT_TRUE(netio::Startup()) << "the test process keeps the network layer started for the library";
    krntest::FakeAdb adb;
    krntest::TestServer server;
    server.SetState(krntest::MakeState(70));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    const std::string unused = UnusedLoopbackAddress();
    std::size_t loops = 0;

    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_NETWORK_START_FAILED);
    EXPECT_EQ(KrnTestNetStartups(), 1);
    EXPECT_EQ(KrnTestNetCleanups(), 0) << "result 1: nothing to release";
    KRN_Quit_S();
    EXPECT_EQ(KrnTestNetCleanups(), 0) << "shut-down without a session";

    // From here on every start-up succeeds and must be released.
    KrnTestSetNetStartupResult(0);
    const int failedStarts = 1;
    auto balancedAfter = [&](std::size_t loopsAdded) {
        loops += loopsAdded;
        if (loops > 0 && !krntest::WaitForText(kQuitText, kFewCyclesMs, loops)) return false;
        return KrnTestNetStartups() - failedStarts == KrnTestNetCleanups();
    };
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, ""), KRN_INIT_BAD_ADDRESS);
    EXPECT_TRUE(balancedAfter(0)) << "result 5";
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, "not an address"), KRN_INIT_BAD_ADDRESS);
    EXPECT_TRUE(balancedAfter(0)) << "result 5, unconverted address";
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_USB_DEVICE);
    EXPECT_TRUE(balancedAfter(0)) << "result 3";
    EXPECT_EQ(KrnTestNetStartups() - failedStarts, 3);

    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, unused.c_str()), KRN_INIT_NO_REPLY);
    EXPECT_TRUE(balancedAfter(1)) << "result 4";

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    const int activeStarts = KrnTestNetStartups(), activeCleanups = KrnTestNetCleanups();
    EXPECT_GT(activeStarts - failedStarts, activeCleanups) << "a running session keeps its start-up";
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_ALREADY_ACTIVE);
    EXPECT_EQ(KrnTestNetStartups(), activeStarts) << "result 2 starts nothing";
    EXPECT_EQ(KrnTestNetCleanups(), activeCleanups) << "result 2 releases nothing";
    KRN_Quit_S();
    EXPECT_TRUE(balancedAfter(1)) << "shut-down and the loop's end release what the session started";
    KRN_Quit_S();
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_TRUE(balancedAfter(0)) << "a second shut-down releases nothing";
}

// --- A wedged debug bridge is ended at the bound ------------------------------

// "adb devices" starts a process of its own and waits for it, far beyond
// the bound (shortened here from its fixed value). Start-up ends the
// command with that process and goes on as after a failed command.
TEST(CommandBound, AWedgedAdbIsEndedWithItsProcessesAndStartUpGoesOn) {
    krntest::CaptureTexts();
    KrnTestSetNetStartupResult(0);
    const unsigned bound = 1500;
    KrnTestSetCommandBoundMs(bound);
    krntest::FakeAdb adb;
    adb.SetDeviceList("List of devices attached\n1WMHH8B1C20542\tdevice\n\n");
    const std::string here = krntest::CurrentDirectory();
    const int wedgedMs = 6000;
    adb.MakeDevicesRun(krntest::OwnDirectory() + "/krn_test_sleeper" + krntest::ExecutableSuffix(),
                       {std::to_string(wedgedMs), here + "/wedged_started.txt", here + "/wedged_finished.txt"});

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_USB_DEVICE) << "the command wrote no device";
    long long took = MillisecondsSince(start);
    EXPECT_TRUE(std::ifstream("wedged_started.txt").good()) << "the wedged process never ran";
    EXPECT_GE(took, static_cast<long long>(bound) - 100);
    EXPECT_LT(took, wedgedMs) << "start-up waited for the wedged command";
    EXPECT_EQ(krntest::Texts(), (std::vector<std::string>{"adb did not finish within 1500 ms and was stopped\n"}));
    EXPECT_EQ(adb.Calls(), (std::vector<std::string>{"devices"}));
    EXPECT_EQ(KrnTestNetStartups(), KrnTestNetCleanups());

    // Had the process outlived its command, it would write its mark now.
    std::this_thread::sleep_for(std::chrono::milliseconds(wedgedMs + 1500 - took));
    EXPECT_FALSE(std::ifstream("wedged_finished.txt").good()) << "a process of the wedged command was left running";
}

// --- The timer fallback ---------------------------------------------------------

// Where the precise waitable timer is refused, each session raises the
// system timer's resolution from start-up to shut-down, and every start-up
// that gives up lowers it again.
TEST(TimerFallback, ForcedFallbackRaisesTheResolutionForExactlyTheSession) {
    if (!KrnTestForcePreciseTimerRefused(1)) GTEST_SKIP() << "sleeps are precise on this OS: no fallback to test";
    krntest::CaptureTexts();
    ASSERT_TRUE(netio::Startup());
    KrnTestSetNetStartupResult(0);
    krntest::TestServer server;
    server.SetState(krntest::MakeState(71));
    ASSERT_TRUE(server.StartOnOwnLoopback());
    EXPECT_EQ(KrnTestRaisedTimerResolutions(), 0);

    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, UnusedLoopbackAddress().c_str()), KRN_INIT_NO_REPLY);
    EXPECT_EQ(KrnTestRaisedTimerResolutions(), 0) << "result 4 lowers it again";
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, ""), KRN_INIT_BAD_ADDRESS);
    EXPECT_EQ(KrnTestRaisedTimerResolutions(), 0) << "result 5 lowers it again";

    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_EQ(KrnTestRaisedTimerResolutions(), 1) << "raised for the session";
    EXPECT_TRUE(server.WaitForConnections(20, kFewCyclesMs)) << "the loop runs on the fallback sleep";
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_ALREADY_ACTIVE);
    EXPECT_EQ(KrnTestRaisedTimerResolutions(), 1);
    KRN_Quit_S();
    EXPECT_EQ(KrnTestRaisedTimerResolutions(), 0) << "lowered at shut-down";
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));

    // With the precise timer there is nothing to raise.
    KrnTestForcePreciseTimerRefused(0);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_EQ(KrnTestRaisedTimerResolutions(), 0);
    KRN_Quit_S();
}

}  // namespace
