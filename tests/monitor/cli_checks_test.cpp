// The number checks both tools put on their options, and the refusal of an
// option no program takes.
#include "cli_checks.h"
#include "option_names.h"

#include <gtest/gtest.h>

namespace {

// An empty problem means that the text is taken. The flag decides whether the bound itself passes,
// and with it the wording: 0 against a lower bound of 0 is fine when included and "must be above
// 0" when not.
TEST(CliChecks, SayWhetherATextIsNoNumberOrOutOfRange) {
    const struct {
        const char* text;
        double lower;
        bool included;
        const char* problem;
    } cases[] = {
        {"2.5", 0, false, ""},
        {"0", 0, true, ""},
        {"1e3", 0, false, ""},
        {"0", 0, false, "must be above 0, not 0"},
        {"-1", 0, true, "must be at least 0, not -1"},
        {"-0.5", 0, false, "must be above 0, not -0.5"},
        {"abc", 0, false, "\"abc\" is not a number"},
        {"", 0, true, "\"\" is not a number"},
        {"5s", 0, false, "\"5s\" is not a number"},
        {" 5", 0, false, "\" 5\" is not a number"},
        {"nan", 0, true, "\"nan\" is not a number"},
        {"inf", 0, false, "\"inf\" is not a number"},
        {"0x10", 0, false, "\"0x10\" is not a number"},
        {"1e999", 0, false, "\"1e999\" is too large"},
    };
    // The C library's strtod would take "nan", "inf" and "0x10" and skip the blank in " 5"; these
    // rows hold the check to a stricter reading. The value 1e999 is a well-formed number that
    // overflows a double, so it gets a message of its own.
    for (const auto& c : cases) EXPECT_EQ(krncli::NumberProblem(c.text, c.lower, c.included), c.problem) << c.text;
}

TEST(CliChecks, OptionErrorsNeverShowTheLimitsOfADouble) {
    double seconds = 0;
    for (const char* value : {"0", "abc", "-3"}) {
        CLI::App app;
        app.add_option("--duration", seconds)->check(krncli::Above(0));
        const char* argv[] = {"tool", "--duration", value};
        try {
            app.parse(3, argv);
            // Reached only when parse did not throw, which would mean that a bad value got
            // through.
            ADD_FAILURE() << value << " was taken";
        } catch (const CLI::ParseError& e) {
            std::string message = e.what();
            // The largest double is about 1.8e308, so "308" in the text would betray a range
            // printed with that limit as its upper end.
            EXPECT_EQ(message.find("308"), std::string::npos) << message;
            // With a start position of 0, rfind can match only at the very beginning, so this
            // checks that the message opens with the option's name.
            EXPECT_EQ(message.rfind("--duration: ", 0), 0u) << message;
        }
    }
}

TEST(CliChecks, Ipv4AddressesAreFourNumbersUpTo255) {
    // Leading zeros are allowed: 001 and 020 pass as plain numbers.
    for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.001.020"})
        EXPECT_TRUE(krncli::IsIpv4(good)) << good;
    for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.", " 1.2.3.4",
                            "1.2.3.4:8000", "1.2.3.-4", "1234.1.1.1"})
        EXPECT_FALSE(krncli::IsIpv4(bad)) << bad;
}

TEST(CliChecks, ADeviceAddressWithAPortIsRefusedWithTheReason) {
    // A colon alone is not the criterion: "::1" has two and is passed on, while "localhost:" is
    // refused although no port follows. Port 8000 gets the longer answer, which explains that the
    // port is fixed.
    const struct {
        const char* text;
        const char* problem;  // "" when it goes on to the library
    } cases[] = {
        {"192.168.1.20", ""},
        // Not an IPv4 address: the library's result 5 says so.
        {"300.1.2.3", ""},
        {"::1", ""},
        {"headset.local", ""},
        {"127.0.0.1:8000", "give the address alone (127.0.0.1): the port is the protocol's (8000, fixed)"},
        {"192.168.1.20:5000", "give the address alone (192.168.1.20)"},
        {"localhost:", "give the address alone (localhost)"},
    };
    for (const auto& c : cases) {
        std::string address;
        CLI::App app;
        app.add_option("--address", address)->check(krncli::DeviceAddress());
        const char* argv[] = {"tool", "--address", c.text};
        try {
            app.parse(3, argv);
            EXPECT_STREQ(c.problem, "") << c.text << " was taken";
            EXPECT_EQ(address, c.text);
        } catch (const CLI::ValidationError& e) {
            std::string message = e.what();
            // An empty problem would be found in any message, so without this check a wrongly
            // refused address would pass the search below.
            ASSERT_STRNE(c.problem, "") << c.text << ": " << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << message;
        }
    }
}

TEST(CliChecks, AnUnknownOptionIsRefusedWithTheNearestKnownOne) {
    // The order matters when two names are equally near: "--sped" is one edit from both --seed (p
    // to e) and --speed (one e added), and --seed wins by standing first.
    const std::vector<std::string> known = {"--control", "--duration", "--ui", "--usb", "--once",
                                            "--seed",    "--speed",    "-q",   "--help"};
    // The number of edits allowed grows with the name: "drtion" lacks two letters of "duration"
    // and still gets its hint, while "oen" is two edits from "once" and gets none. Names are
    // compared without their dashes but with their case, so "--q" leads to -q and "--Q" to
    // nothing.
    const struct {
        std::vector<std::string> given;
        const char* refusal;
    } cases[] = {
        // Two letters swapped, one left out, one added, one changed.
        {{"--contorl", "7000"}, "unknown option --contorl (did you mean --control?)"},
        {{"--duraton"}, "unknown option --duraton (did you mean --duration?)"},
        {{"--controll"}, "unknown option --controll (did you mean --control?)"},
        {{"--durition"}, "unknown option --durition (did you mean --duration?)"},
        // Two edits in a long name; one in a short one, and none in the
        // shortest, where every letter is near every other name.
        {{"--drtion"}, "unknown option --drtion (did you mean --duration?)"},
        {{"--cntrl"}, "unknown option --cntrl (did you mean --control?)"},
        {{"--ubs"}, "unknown option --ubs (did you mean --usb?)"},
        {{"--onse"}, "unknown option --onse (did you mean --once?)"},
        {{"--oen"}, "unknown option --oen"},
        {{"-x"}, "unknown option -x"},
        {{"--Q"}, "unknown option --Q"},
        {{"--q"}, "unknown option --q (did you mean -q?)"},
        // The dashes alone; a value given with "=".
        {{"--duraton=5"}, "unknown option --duraton=5 (did you mean --duration?)"},
        {{"-duration"}, "unknown option -duration (did you mean --duration?)"},
        // Of two as near, the first known.
        {{"--sped"}, "unknown option --sped (did you mean --seed?)"},
        {{"--xyz"}, "unknown option --xyz"},
        // The option, not its value or a stray word before it; a negative
        // number is a value.
        {{"5", "--duraton"}, "unknown option --duraton (did you mean --duration?)"},
        {{"5"}, "unexpected argument \"5\""},
        {{"-0.5"}, "unexpected argument \"-0.5\""},
        {{"-"}, "unexpected argument \"-\""},
    };
    // The whole sentence is compared, so a missing hint fails as surely as a wrong one.
    for (const auto& c : cases) EXPECT_EQ(krncli::UnknownArguments(c.given, known), c.refusal) << c.given.front();
}

}  // namespace
