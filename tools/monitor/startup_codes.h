// Start-up results in words, for the person at the console.
#pragma once

#include <cstdint>
#include <string>

namespace krnmon {

struct Target {
    bool usb = false;
    std::string address;  // network mode only
};

// What KRN_Init_S's `result` means for this target, and what to check; one
// or two sentences, no line end.
std::string ExplainStartup(std::int32_t result, const Target& target);

std::string DescribeTarget(const Target& target);

}  // namespace krnmon
