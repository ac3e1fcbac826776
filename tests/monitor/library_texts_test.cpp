// The library's texts as the monitor reports them, on the texts the library
// really sent with nothing listening (captured from korrin-monitor 1.0.0 on
// Linux and under Wine 8.0, one file each).
#include "library_texts.h"
#include "model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The library's texts of a captured run: the monitor printed each after
// "korrin-monitor: library: ".
std::vector<std::string> CapturedTexts(const std::string& file) {
    std::ifstream in(std::string(KRN_MONITOR_TEST_DATA) + "/" + file);
    EXPECT_TRUE(in) << file;
    const std::string prefix = "korrin-monitor: library: ";
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
        // The Windows build wrote its standard error in text mode.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) texts.push_back(line.substr(prefix.size()));
    }
    return texts;
}

struct Captured {
    const char* file;
    const char* repeated;
    const char* meaning;
};

TEST(LibraryTexts, AFloodOfOneFailureBecomesOneCountedLineInWords) {
    const Captured cases[] = {
        {"no_server_linux_korrin-monitor-1.0.0.txt", "send failed with error: 32, skip this transmit",
         "32 is broken pipe: the connection was refused or closed, so nothing listens there"},
        {"no_server_wine-8.0_korrin-monitor-1.0.0.txt", "send failed with error: 10054, skip this transmit",
         "10054 is connection reset"},
    };
    for (const Captured& c : cases) {
        std::vector<std::string> texts = CapturedTexts(c.file);
        ASSERT_GT(texts.size(), 100u) << c.file;
        std::vector<krnmon::TextRun> runs = krnmon::CountRepeats(texts);
        ASSERT_EQ(runs.size(), 2u) << c.file;
        EXPECT_EQ(runs[0].text, c.repeated);
        EXPECT_EQ(runs[0].count, texts.size() - 1);
        EXPECT_EQ(runs[1].text, "receive thread Quit!");
        EXPECT_EQ(runs[1].count, 1u);
        std::string line = krnmon::DescribeRun(runs[0]);
        EXPECT_NE(line.find(" (" + std::to_string(texts.size() - 1) + " times)"), std::string::npos) << line;
        EXPECT_NE(line.find(c.meaning), std::string::npos) << line;
        EXPECT_EQ(krnmon::DescribeRun(runs[1]), "receive thread Quit!");
    }
}

TEST(LibraryTexts, CommonCodesOfBothSystemsAreSaidInWords) {
    const struct {
        long code;
        const char* words;
    } codes[] = {
        {10061, "connection refused"}, {111, "connection refused"}, {10054, "connection reset"},
        {104, "connection reset"},     {10060, "timed out"},        {110, "timed out"},
    };
    for (const auto& c : codes) EXPECT_EQ(krnmon::ExplainSocketError(c.code).rfind(c.words, 0), 0u) << c.code;
    EXPECT_EQ(krnmon::ExplainSocketError(12345), "");
    // Only the code after "error: " is explained, and only a known one.
    EXPECT_EQ(krnmon::DescribeRun({"send failed with error: 99999, skip this transmit", 1}),
              "send failed with error: 99999, skip this transmit");
    EXPECT_EQ(krnmon::DescribeRun({"new event happen! type = 104", 2}), "new event happen! type = 104 (2 times)");
}

TEST(LibraryTexts, RepeatsInARowAreCountedAndOrderIsKept) {
    std::vector<krnmon::TextRun> runs = krnmon::CountRepeats({"a", "a", "b", "a", "a", "a"});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].text, "a");
    EXPECT_EQ(runs[0].count, 2u);
    EXPECT_EQ(runs[1].text, "b");
    EXPECT_EQ(runs[2].count, 3u);
    EXPECT_TRUE(krnmon::CountRepeats({}).empty());

    // The dashboard's list does the same: one entry, the latest time, every
    // arrival counted in the total.
    krnmon::MonitorView view;
    for (int i = 0; i < 500; ++i) view.AddText({0.006 * i, "send failed with error: 10061, skip this transmit"});
    view.AddText({4.0, "receive thread Quit!"});
    ASSERT_EQ(view.texts.size(), 2u);
    EXPECT_EQ(view.texts[0].count, 500u);
    EXPECT_DOUBLE_EQ(view.texts[0].time, 0.006 * 499);
    EXPECT_EQ(view.textsTotal, 501u);
}

}  // namespace
