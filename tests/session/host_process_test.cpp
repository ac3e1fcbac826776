// The library as seen from the host's process: the error code its send text
// carries, and its connections when the host starts a child process.
#include "Korrin_Simulator.h"

#include "session_support.h"
#include "states.h"
#include "test_platform.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using krntest::Fault;
using namespace sessiontest;

// With nothing listening, every connect is refused and the send after it
// fails; the text carries the same code that a plain send after a refused
// connect gives on this OS, not some other error of the loop's own making.
TEST(SendFailedText, CarriesTheCodeOfASendAfterARefusedConnect) {
    krntest::CaptureTexts();
    const std::string address = UnusedLoopbackAddress();
    ASSERT_FALSE(address.empty());
    const int expected = krntest::SendErrorAfterRefusedConnect(address, 8000);
    ASSERT_GT(expected, 0) << "a plain connect there was not refused";

    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, address.c_str()), KRN_INIT_NO_REPLY);
    std::vector<std::string> texts = TextsWithPrefix(kSendFailedPrefix);
    ASSERT_FALSE(texts.empty());
    const std::string exact = kSendFailedPrefix + std::to_string(expected) + kSendFailedSuffix;
    for (const std::string& text : texts) EXPECT_EQ(text, exact);
}

// A host that starts a child process with inheritance while the loop waits
// on a device that does not answer. Had the child inherited the loop's
// socket, the connection would stay open for as long as the child runs,
// whatever the library closes.
TEST(InheritedHandles, AChildStartedDuringAHangDoesNotKeepTheConnection) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    server.SetState(krntest::MakeState(72));
    server.Script({{Fault::None, 0, 0}});
    server.SetDefault({Fault::Hang, 0, 0});
    ASSERT_TRUE(server.StartOnOwnLoopback());
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    ASSERT_TRUE(server.WaitForHang(kFewCyclesMs));

    // The child has to outlive the two waits below (at most twice kFewCyclesMs), and no more: under Wine on a
    // loaded machine a child terminated while it is still starting can linger as a Unix process holding the
    // test's inherited output pipe, and ctest then waits for the pipe until the sleep ends.
    std::uintptr_t child = krntest::StartInheritingChild(
        krntest::OwnDirectory() + "/krn_test_sleeper" + krntest::ExecutableSuffix(), {"40000"});
    ASSERT_NE(child, 0u);
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    server.SetDefault({Fault::None, 0, 0});
    EXPECT_TRUE(krntest::WaitUntil([&] { return !server.WaitForHang(0); }, kFewCyclesMs))
        << "the hanging connection outlived the session";
    EXPECT_TRUE(krntest::ChildRunning(child)) << "the child ended early: the test shows nothing";
    krntest::EndChild(child);
}

}  // namespace
