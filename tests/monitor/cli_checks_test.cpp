// The number checks both tools put on their options.
#include "cli_checks.h"

#include <gtest/gtest.h>

namespace {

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
            ADD_FAILURE() << value << " was taken";
        } catch (const CLI::ParseError& e) {
            std::string message = e.what();
            EXPECT_EQ(message.find("308"), std::string::npos) << message;
            EXPECT_EQ(message.rfind("--duration: ", 0), 0u) << message;
        }
    }
}

}  // namespace
