/*
 * Checks how a device list is judged, first as text and then as a file. The expected answers fit
 * one rule: the text is split at white space, and a device is named as soon as one word is not
 * exactly List, of, devices, attached or device. The file tests use relative names, so they leave
 * their files in the current directory.
 */
#include "session/device_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// `name` becomes part of the test's name, so it must be unique and hold only letters and digits.
// `contents` is a std::string so that it can carry NUL bytes.
struct ListCase {
    const char* name;
    std::string contents;
    bool namesDevice;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ListCase. Without it, failures would show the struct's raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class DeviceList : public testing::TestWithParam<ListCase> {};

TEST_P(DeviceList, Answer) {
    const ListCase& c = GetParam();
    EXPECT_EQ(krn::DeviceListTextNamesDevice(c.contents.data(), c.contents.size()), c.namesDevice);
}

// One word of 5000 characters. With "device" added it has 5006 and must still count as a single
// unknown word, not as the state word at its end.
const std::string kLongToken(5000, 'x');

// The texts with a NUL give their length (26 and 7), because a plain literal would end at the NUL.
// The two tab cases differ only in the serial R3CN80, which alone turns the answer to true.
INSTANTIATE_TEST_SUITE_P(
    Contents, DeviceList,
    testing::Values(ListCase{"Empty", "", false}, ListCase{"OnlyWhiteSpace", " \t\r\n\v\f \n", false},
                    // What a real "adb devices" writes to its standard output with no
                    // device attached (the daemon's start-up lines go to stderr).
                    ListCase{"RealAdbNoDevice", "List of devices attached\n\n", false},
                    ListCase{"RealAdbNoDeviceCrLf", "List of devices attached\r\n\r\n", false},
                    ListCase{"ReadyDevice", "List of devices attached\n1WMHH8B1C20542\tdevice\n\n", true},
                    ListCase{"UnauthorizedDevice", "List of devices attached\n1WMHH8B1C20542\tunauthorized\n\n", true},
                    ListCase{"OfflineDevice", "List of devices attached\nemulator-5554\toffline\n", true},
                    ListCase{"TabsOnOneLine", "List\tof\tdevices\tattached\tdevice", false},
                    ListCase{"TabsOnOneLineWithSerial", "List\tof\tdevices\tattached\tR3CN80\tdevice", true},
                    ListCase{"LowerCaseList", "list of devices attached\n", true},
                    ListCase{"UpperCaseList", "LIST of devices attached\n", true},
                    ListCase{"ColonAttached", "List of devices attached:\n", true},
                    ListCase{"OnlyStateWords", "device device device\n", false},
                    ListCase{"NulInsideWord", std::string("List of dev\0ices attached\n", 26), true},
                    ListCase{"WordThenNul", std::string("device\0", 7), true},
                    ListCase{"LongToken", "List of devices attached\n" + kLongToken + "\n", true},
                    ListCase{"LongTokenEndingInStateWord", kLongToken + "device", true}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(DeviceListFile, MissingFileAppendsTheFailureLogEachTime) {
    std::remove("missing_list.txt");
    // The log is appended to, so one left from an earlier run would add to the two copies expected
    // below.
    std::remove("check_log.h");
    EXPECT_FALSE(krn::CheckDeviceListFile("missing_list.txt", "check_log.h"));
    EXPECT_FALSE(krn::CheckDeviceListFile("missing_list.txt", "check_log.h"));
    // Binary mode keeps the line ends as written, so that both forms can be compared.
    std::ifstream log("check_log.h", std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::string once = "open adb usb devices information fail.\n\n";
    // Text mode: Windows writes CR LF line ends.
    std::string onceCrLf = "open adb usb devices information fail.\r\n\r\n";
    EXPECT_TRUE(contents == once + once || contents == onceCrLf + onceCrLf) << contents;
}

TEST(DeviceListFile, FileIsReadNotChanged) {
    // Written and read back in binary, so the comparison is byte for byte. The braces below close
    // the stream, which puts the text on disk before the check reads it.
    const std::string list = "List of devices attached\nABC123\tdevice\n";
    { std::ofstream("list_ok.txt", std::ios::binary) << list; }
    EXPECT_TRUE(krn::CheckDeviceListFile("list_ok.txt", "unused_log.h"));
    std::ifstream in("list_ok.txt", std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, list);
    std::ifstream log("unused_log.h");
    // Opening fails only if there is no such file: a list that could be read must not start a
    // failure log.
    EXPECT_FALSE(log.good());
}

}  // namespace
