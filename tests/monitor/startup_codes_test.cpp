/*
 * Checks that a start-up result, together with the target it was tried on, becomes one line of
 * advice, and that a target is named by its mode. The target belongs to each row of the table
 * because the same result needs different advice over USB and over the network.
 */
#include "startup_codes.h"

#include "Korrin_Simulator.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using krnmon::ExplainStartup;
using krnmon::Target;

// mentions lists fragments that must all occur in the text; the wording around them is free.
struct Case {
    std::int32_t result;
    Target target;
    std::vector<std::string> mentions;
};

TEST(StartupCodes, EachResultIsExplainedWithWhatToCheck) {
    const Target usb{true, ""};
    const Target net{false, "192.168.7.9"};
    const Case cases[] = {
        {KRN_INIT_NETWORK_START_FAILED, net, {"network layer failed to start"}},
        {KRN_INIT_ALREADY_ACTIVE, net, {"already active"}},
        {KRN_INIT_NO_USB_DEVICE,
         usb,
         {"no device in the debug bridge's list: is the headset plugged in and authorised?"}},
        {KRN_INIT_NO_REPLY,
         usb,
         {"no reply", "adb forward tcp:5000 tcp:8000", "ANDROID_SERIAL", "more than one device"}},
        {KRN_INIT_NO_REPLY, net, {"no reply from 192.168.7.9 port 8000"}},
        {KRN_INIT_BAD_ADDRESS, Target{false, "headset.local"}, {"\"headset.local\" is not an IPv4 address"}},
        {KRN_INIT_BAD_ADDRESS, Target{false, ""}, {"\"\" is not an IPv4 address"}},
        {17, net, {"unknown start-up result 17"}},
    };
    // Collects the texts of all rows, so that KRN_INIT_NO_REPLY, for example, must read
    // differently for the two targets.
    std::set<std::string> seen;
    for (const Case& c : cases) {
        std::string text = ExplainStartup(c.result, c.target);
        for (const std::string& m : c.mentions) EXPECT_NE(text.find(m), std::string::npos) << c.result << ": " << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_TRUE(seen.insert(text).second) << "same text twice: " << text;
    }
}

TEST(StartupCodes, TargetIsDescribedByMode) {
    // In USB mode the address plays no part.
    EXPECT_EQ(krnmon::DescribeTarget({true, "ignored"}), "usb");
    EXPECT_EQ(krnmon::DescribeTarget({false, "10.0.0.2"}), "network 10.0.0.2");
}

}  // namespace
