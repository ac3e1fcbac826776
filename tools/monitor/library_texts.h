// The library's diagnostic texts as the monitor shows them: a text that
// repeats (one per cycle while nothing answers: about 170 a second) is
// counted rather than printed again, and the error codes that a user meets
// most are said in words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krnmon {

struct TextRun {
    std::string text;
    std::uint64_t count = 1;
};

// Consecutive equal texts become one run, in their order.
std::vector<TextRun> CountRepeats(const std::vector<std::string>& texts);

// Words for a socket error code of either OS (Winsock's codes are 10000 and
// above, Linux's errno values far below, so one table serves both); "" for a
// code without an entry.
std::string ExplainSocketError(long code);

// The text, with "(N times)" when it repeated, and the meaning of the code
// after "error: " when it has one.
std::string DescribeRun(const TextRun& run);

}  // namespace krnmon
