/*
 * Condenses and explains diagnostic texts: CountRepeats merges equal neighbours into runs, and
 * DescribeRun turns one run into a line, using ExplainSocketError for the number after its error
 * marker.
 */
#include "library_texts.h"

#include <cstdlib>

namespace krnmon {

// Only the last run is compared, so A, A, B, A gives A twice, B once and A once, and the order of
// the texts survives.
std::vector<TextRun> CountRepeats(const std::vector<std::string>& texts) {
    std::vector<TextRun> runs;
    for (const std::string& text : texts) {
        if (!runs.empty() && runs.back().text == text)
            ++runs.back().count;
        else
            runs.push_back({text, 1});
    }
    return runs;
}

std::string ExplainSocketError(long code) {
    switch (code) {
        case 10061:  // WSAECONNREFUSED
        case 111:    // ECONNREFUSED
            return "connection refused: nothing listens at that address and port";
        case 10054:  // WSAECONNRESET; Wine also reports a refused connection so
        case 104:    // ECONNRESET
            return "connection reset: the other side ended the connection abruptly, or nothing listens there";
        case 32:  // EPIPE: what the send after a refused connect says on Linux
            return "broken pipe: the connection was refused or closed, so nothing listens there";
        case 10057:  // WSAENOTCONN
        case 107:    // ENOTCONN
            return "not connected: the connection attempt failed, so nothing listens there or it can't be reached";
        case 10060:  // WSAETIMEDOUT
        case 110:    // ETIMEDOUT
            return "timed out: the address does not answer (a wrong address, or a firewall in between)";
        case 10065:  // WSAEHOSTUNREACH
        case 113:    // EHOSTUNREACH
            return "no route to that host";
        case 10051:  // WSAENETUNREACH
        case 101:    // ENETUNREACH
            return "network unreachable";
        default: return "";
    }
}

std::string DescribeRun(const TextRun& run) {
    std::string out = run.text;
    if (run.count > 1) out += " (" + std::to_string(run.count) + " times)";
    const std::string marker = "error: ";
    std::size_t at = run.text.find(marker);
    // Only the first marker in the text is looked at; without one, the text and its count are
    // returned alone.
    if (at != std::string::npos) {
        const char* digits = run.text.c_str() + at + marker.size();
        char* end = nullptr;
        long code = std::strtol(digits, &end, 10);
        // When no number follows the marker, end equals digits and no words are added. The text
        // "error: 113" seen 3 times becomes "error: 113 (3 times): 113 is no route to that host".
        std::string words = end != digits ? ExplainSocketError(code) : "";
        if (!words.empty()) out += ": " + std::to_string(code) + " is " + words;
    }
    return out;
}

}  // namespace krnmon
