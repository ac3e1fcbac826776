// USB sessions: the debug-bridge stand-in, its device list, the failure log,
// and the forwarded port 127.0.0.1:5000.
#include "Korrin_Simulator.h"

#include "fake_adb.h"
#include "session_support.h"
#include "states.h"
#include "test_platform.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace sessiontest;

const std::vector<std::string> kBothCommands{"devices", "forward tcp:5000 tcp:8000"};
const std::vector<std::string> kListOnly{"devices"};
// A heading, one device line and an empty line. Tests also compare the list file with this text
// character by character, so the tab and the last empty line matter.
constexpr const char* kReadyList = "List of devices attached\n1WMHH8B1C20542\tdevice\n\n";

// Read in text mode, as the library writes: one '\n' per line on every OS.
bool ReadText(const std::string& path, std::string* contents) {
    // When the file can't be opened, *contents keeps its earlier text, so a caller that reuses one
    // string has to check the result before comparing.
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    // Inserting an empty buffer sets failbit on `all`, but str() still gives "", so an empty file
    // counts as read.
    all << in.rdbuf();
    *contents = all.str();
    return true;
}

// "Exists" here means that it opens for reading.
bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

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

// Needs no server: start-up has to end after the list, which the single logged command shows.
TEST(UsbSession, RealAdbOutputWithNoDeviceIsResultThree) {
    krntest::FakeAdb adb;
    adb.SetDeviceList(krntest::kRealAdbNoDeviceStdout, krntest::kRealAdbDaemonStderr);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_USB_DEVICE);
    EXPECT_EQ(adb.Calls(), (std::vector<std::string>{"devices"}));
}

// --- The address argument is not read in USB mode ---------------------------

struct UnreadAddress {
    const char* name;
    const char* text;
};
// gtest finds this by argument-dependent lookup and prints the case's name in failure messages in
// place of the struct's raw bytes.
void PrintTo(const UnreadAddress& c, std::ostream* os) { *os << c.name; }

class UsbAddressUnread : public testing::TestWithParam<UnreadAddress> {};

TEST_P(UsbAddressUnread, StartsTheSameWhateverItIs) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    adb.SetDeviceList(kReadyList);
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 5000));
    SimulatorState state = krntest::MakeState(60);
    server.SetState(state);

    ASSERT_EQ(KRN_Init_S(KRN_MODE_USB, GetParam().text), KRN_INIT_OK);
    EXPECT_EQ(adb.Calls(), kBothCommands);
    EXPECT_TRUE(ActiveSnapshotIs(state));
    // Fatal on purpose: with no request recorded, index 0 below would be out of range.
    ASSERT_FALSE(server.Requests().empty());
    SyncRequest first = server.Requests()[0];
    EXPECT_EQ(first.originModel, 0);

    // A second start-up runs no command while the session is active.
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, GetParam().text), KRN_INIT_ALREADY_ACTIVE);
    // Still two entries, not three or four: the refused start-up added neither a list nor a
    // forward.
    EXPECT_EQ(adb.Calls(), kBothCommands);
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    // The forward and the list file outlive the session.
    std::string list;
    EXPECT_TRUE(ReadText("usb_dev_info.txt", &list));
    EXPECT_EQ(list, kReadyList);
}

INSTANTIATE_TEST_SUITE_P(Argument, UsbAddressUnread,
                         testing::Values(UnreadAddress{"Null", nullptr}, UnreadAddress{"Empty", ""},
                                         UnreadAddress{"Valid", "192.168.1.20"},
                                         UnreadAddress{"NotAnAddress", "not an address"}),
                         [](const testing::TestParamInfo<UnreadAddress>& info) {
                             // gtest puts this after the test's name, as in
                             // Argument/UsbAddressUnread.StartsTheSameWhateverItIs/Null. The names
                             // have to be unique in the suite and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

// --- The device list, as the stand-in writes it -----------------------------

struct ListCase {
    const char* name;
    std::string standardOutput;
    std::string standardError;
    // The expected verdict: true where the standard output holds any word beyond the exact heading
    // "List of devices attached", whatever white space lies between the words.
    bool namesDevice;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class UsbDeviceList : public testing::TestWithParam<ListCase> {};

// The server runs for both verdicts. Cases with a device need it to start, and for the others it
// is what makes the check for zero connections mean something.
TEST_P(UsbDeviceList, DecidesBetweenStartingAndResultThree) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    adb.SetDeviceList(GetParam().standardOutput, GetParam().standardError);
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 5000));

    if (GetParam().namesDevice) {
        ASSERT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_OK);
        EXPECT_EQ(adb.Calls(), kBothCommands);
        KRN_Quit_S();
        EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
        return;
    }
    // From here on the list names no device: start-up has to stop after "devices" and leave no
    // trace except the list file.
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_USB_DEVICE);
    EXPECT_EQ(adb.Calls(), kListOnly) << "no forward without a device";
    std::string list;
    EXPECT_TRUE(ReadText("usb_dev_info.txt", &list)) << "the list file stays";
    // Only the standard output is expected in the file. In RealAdbWithNoDevice the daemon lines
    // went to the standard error, and finding them here would fail the comparison.
    EXPECT_EQ(list, GetParam().standardOutput) << "the check leaves it as it was";
    EXPECT_FALSE(FileExists("DllMsgLog.h")) << "a list that opens is no failure to log";
    // Something that must not happen can only be checked after giving it time to happen. Without
    // this pause a loop started by mistake could speak or connect just after the checks had
    // passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_TRUE(krntest::Texts().empty()) << "no loop was started";
    EXPECT_EQ(server.Connections(), 0u);
    EXPECT_TRUE(QueriesAnswerZero());
}

// The rows mark where the heading ends and a device begins. "attached:" is not the heading's word
// "attached", and "list" is not "List", so both lists count as naming a device. An unauthorized
// device counts like a ready one, and "emulator-5554" counts even on the heading's own line.
INSTANTIATE_TEST_SUITE_P(
    Contents, UsbDeviceList,
    testing::Values(
        ListCase{"Empty", "", "", false}, ListCase{"OnlyWhiteSpace", " \n\t\n\n", "", false},
        ListCase{"RealAdbWithNoDevice", krntest::kRealAdbNoDeviceStdout, krntest::kRealAdbDaemonStderr, false},
        ListCase{"HeadingThenEmptyLines", "List of devices attached\n\n\n\n", "", false},
        ListCase{"HeadingOnOneLineWithTabs", "List\tof\tdevices\tattached\t\t\n", "", false},
        ListCase{"ReadyDevice", kReadyList, "", true},
        ListCase{"UnauthorizedDevice", "List of devices attached\n1WMHH8B1C20542\tunauthorized\n\n", "", true},
        ListCase{"DeviceOnTheHeadingLine", "List\tof\tdevices\tattached\temulator-5554\tdevice\n", "", true},
        ListCase{"HeadingInOtherCase", "list of devices attached\n\n", "", true},
        ListCase{"PunctuationAttached", "List of devices attached:\n\n", "", true}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// --- A list that can't be opened --------------------------------------------

TEST(UsbDeviceListFile, UnopenableIsResultThreeLoggedOncePerFailure) {
    krntest::CaptureTexts();
    {
        // The seeded line shows whether the library appends or truncates. The inner block closes
        // the stream, so the line is on disk before start-up opens the log.
        std::ofstream earlier("DllMsgLog.h");
        earlier << "earlier line\n";
    }
    krntest::FakeAdb adb;
    // The list would name a ready device, so result three below can only come from the file that
    // doesn't open.
    adb.SetDeviceList(kReadyList);
    adb.MakeListUnopenable();
    const std::string entry = "open adb usb devices information fail.\n\n";

    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_USB_DEVICE);
    std::string log;
    ASSERT_TRUE(ReadText("DllMsgLog.h", &log));
    EXPECT_EQ(log, "earlier line\n" + entry);

    // The second failure must add its own entry: the log then holds the earlier line and the entry
    // twice. Passing an address this time must change nothing.
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, "127.0.0.1"), KRN_INIT_NO_USB_DEVICE);
    ASSERT_TRUE(ReadText("DllMsgLog.h", &log));
    EXPECT_EQ(log, "earlier line\n" + entry + entry) << "appended below, never truncated";

    for (const std::string& call : adb.Calls()) EXPECT_EQ(call, "devices") << "no forward without a list";
    EXPECT_TRUE(krntest::Texts().empty()) << "the log is the only report";
    EXPECT_TRUE(QueriesAnswerZero());
}

// Relies on the log being absent at the start. The library writes it to the current directory,
// which scratch_main.cpp makes separate for each process, not for each test.
TEST(UsbDeviceListFile, LogIsCreatedWhenAbsent) {
    krntest::FakeAdb adb;
    adb.MakeListUnopenable();
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_USB_DEVICE);
    std::string log;
    ASSERT_TRUE(ReadText("DllMsgLog.h", &log));
    EXPECT_EQ(log, "open adb usb devices information fail.\n\n");
}

// --- No server behind the forward -------------------------------------------

TEST(UsbSession, NoServerOnTheForwardedPortIsResultFour) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    adb.SetDeviceList(kReadyList);
    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_REPLY);
    EXPECT_EQ(adb.Calls(), kBothCommands) << "the forward was made and stays";
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
    std::vector<std::string> texts = krntest::Texts();
    ASSERT_FALSE(texts.empty());
    // The quit text has to be the very last one; a send failure after it would mean that the loop
    // was still running.
    EXPECT_EQ(texts.back(), kQuitText) << "the loop start-up gave up on ended";
    EXPECT_GE(CountTextsWithPrefix(kSendFailedPrefix), 1u);
    EXPECT_TRUE(QueriesAnswerZero());

    // Once a server answers there, the next start-up reaches it.
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 5000));
    // Marks where the second start-up's texts begin, so that the failure message quotes those
    // alone.
    std::size_t textsBefore = krntest::Texts().size();
    // Kept in a variable rather than asserted at once, so that a failure can first collect what
    // the server saw.
    std::int32_t result = KRN_Init_S(KRN_MODE_USB, nullptr);
    if (result != KRN_INIT_OK) {
        std::string said;
        std::vector<std::string> texts = krntest::Texts();
        for (std::size_t i = textsBefore; i < texts.size(); ++i) said += "[" + texts[i] + "] ";
        std::uint64_t seen = server.Connections();
        // A plain connection tells a server that can't be reached from a session that went wrong.
        // `seen` is taken before it because the probe itself raises the count.
        netio::Socket probe = netio::Connect("127.0.0.1", 5000);
        bool probed = probe != netio::kInvalid && krntest::WaitUntil([&] { return server.Connections() > seen; }, 3000);
        if (probe != netio::kInvalid) netio::Close(probe);
        FAIL() << "result " << result << "; connections " << seen << ", exchanges " << server.Exchanges()
               << ", whole replies " << server.WholeRepliesSent() << "; a plain connect "
               << (probed ? "reached the server" : "did not reach it") << "; texts " << said;
    }
    EXPECT_EQ(adb.Calls().size(), 4u);
    KRN_Quit_S();
    // Asks for two quit texts: the failed start-up already left one, which would satisfy a wait
    // for a single text at once.
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2));
}

// --- A forward that fails ----------------------------------------------------

// "adb forward" ends with an error (the port taken, several devices and no
// serial) while something else answers at 127.0.0.1:5000, as a forward left
// by an earlier session to another device would: start-up gives up with 4
// and its text before any connection, and writes no log.
class FailedForward : public testing::TestWithParam<int> {};

// The parameter is the exit status of "adb forward". The other server would answer if asked, so
// zero connections shows that start-up stopped at the status.
TEST_P(FailedForward, IsResultFourBeforeAnyConnection) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    adb.SetDeviceList(kReadyList);
    adb.SetForwardExitStatus(GetParam());
    krntest::TestServer other;
    ASSERT_TRUE(other.Start("127.0.0.1", 5000));
    other.SetState(krntest::MakeState(31));

    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_REPLY);
    EXPECT_EQ(adb.Calls(), kBothCommands);
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    // Compares all captured texts, so one from a loop would fail it too. For status 255 the one
    // text is "adb forward failed with exit code 255\n".
    EXPECT_EQ(krntest::Texts(),
              (std::vector<std::string>{"adb forward failed with exit code " + std::to_string(GetParam()) + "\n"}))
        << "no loop was to run";
    EXPECT_EQ(other.Connections(), 0u);
    EXPECT_FALSE(FileExists("DllMsgLog.h")) << "the log is for an unreadable device list alone";
    EXPECT_TRUE(QueriesAnswerZero());

    // Once the forward is made, the next start-up goes on to the port.
    adb.SetForwardExitStatus(0);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_OK);
    EXPECT_GT(other.Connections(), 0u);
    KRN_Quit_S();
}

// 1 is how the real bridge reports a failure; 255 is the largest exit status a POSIX process can
// pass on.
INSTANTIATE_TEST_SUITE_P(ExitStatus, FailedForward, testing::Values(1, 255));

// --- Only a debug bridge found along the search path runs -------------------

constexpr const char* kNotFoundText = "adb not found on the search path\n";
constexpr const char* kFailLogEntry = "open adb usb devices information fail.\n\n";

// Plants, in the current directory, what the command interpreter or the
// shell would run for "adb" before anything on the search path: adb.bat and
// adb.cmd on Windows, an executable adb elsewhere. Each leaves a mark.
void PlantAdbInCurrentDirectory() {
    const std::string here = krntest::CurrentDirectory();
    if (krntest::ExecutableSuffix() == ".exe") {
        for (const char* name : {"adb.bat", "adb.cmd"}) {
            // %~dp0 is the script's own directory, so the mark lands beside it. The script also
            // prints a device, so start-up would not stop at the list if it ran.
            std::ofstream(here + "\\" + name) << "@echo off\r\necho planted>> \"%~dp0planted_ran.txt\"\r\n"
                                              << "echo List of devices attached\r\necho PLANTED0001\tdevice\r\n";
        }
    } else {
        std::string path = here + "/adb";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before chmod touches it.
        std::ofstream(path) << "#!/bin/sh\necho planted >> \"$(dirname \"$0\")/planted_ran.txt\"\n"
                            << "printf 'List of devices attached\\nPLANTED0001\\tdevice\\n'\n";
        std::string chmod = "chmod 755 '" + path + "'";
        EXPECT_EQ(std::system(chmod.c_str()), 0);
    }
}

// Search-path entries that stand for the current directory: "." and a
// relative name everywhere; on POSIX also the empty entry.
void PutCurrentDirectoryEntriesFirst() {
    const char separator = krntest::PathListSeparator();
    std::string entries = std::string(".") + separator + "fakebin" + separator;
    // With ':' as separator the path becomes ":.:fakebin:" and then the old one; the leading ':'
    // is the empty entry. With ';' it starts ".;fakebin;".
    if (separator == ':') entries = std::string(":") + entries;
    krntest::SetEnvironment("PATH", entries + krntest::GetEnvironment("PATH"));
}

TEST(UsbSearchPath, AnAdbPlantedInTheCurrentDirectoryNeverRuns) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    adb.SetDeviceList(kReadyList);
    PlantAdbInCurrentDirectory();
    // Has to come after the FakeAdb constructor, which puts its own absolute directory first. In
    // this order the entries for the current directory precede it, and a plain search would meet
    // the planted program first.
    PutCurrentDirectoryEntriesFirst();
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 5000));
    server.SetState(krntest::MakeState(61));

    ASSERT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_OK);
    EXPECT_EQ(adb.Calls(), kBothCommands) << "the debug bridge on the search path ran both commands";
    EXPECT_FALSE(FileExists("planted_ran.txt")) << "a program planted in the current directory ran";
    std::string list;
    EXPECT_TRUE(ReadText("usb_dev_info.txt", &list));
    // The planted script would have listed PLANTED0001 instead.
    EXPECT_EQ(list, kReadyList);
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs));
}

// With no debug bridge on the search path (only one planted in the current
// directory), start-up fails as when the list can't be read, and says why.
// A list left by an earlier start-up is not taken for this one's.
TEST(UsbSearchPath, NoAdbOnTheSearchPathIsResultThreeWithItsTextAndLogLine) {
    krntest::CaptureTexts();
    {
        // This old list names a ready device, so a start-up that read it would go on to the
        // forward instead of failing.
        std::ofstream earlier("usb_dev_info.txt");
        earlier << kReadyList;
    }
    PlantAdbInCurrentDirectory();
    const std::string empty =
        krntest::CurrentDirectory() + (krntest::PathListSeparator() == ':' ? "/" : "\\") + "empty_bin";
    ASSERT_TRUE(krntest::MakeDirectory(empty));
    // Replaces the whole path, so a bridge installed on the machine can't be found. The absolute
    // entry holds no adb, and "." leads only to the planted one.
    krntest::SetEnvironment("PATH", empty + krntest::PathListSeparator() + ".");
    krntest::TestServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", 5000));

    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_USB_DEVICE);
    EXPECT_EQ(krntest::Texts(), (std::vector<std::string>{kNotFoundText}));
    std::string log;
    ASSERT_TRUE(ReadText("DllMsgLog.h", &log));
    EXPECT_EQ(log, kFailLogEntry);
    EXPECT_FALSE(FileExists("usb_dev_info.txt")) << "the earlier list was not removed";
    EXPECT_FALSE(FileExists("planted_ran.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(server.Connections(), 0u) << "no loop was started";
    EXPECT_TRUE(QueriesAnswerZero());
}

}  // namespace
