// Captures the library's diagnostic texts for assertions.
#pragma once

#include "Korrin_Simulator.h"

#include <functional>
#include <string>
#include <vector>

namespace krntest {

// Installs a callback that records every text (and calls `also`, if set,
// on the delivering thread after recording it).
void CaptureTexts(std::function<void(const std::string&)> also = nullptr);
void ClearTexts();
std::vector<std::string> Texts();
std::size_t CountText(const std::string& text);
// True once `text` has been delivered at least `times` times.
bool WaitForText(const std::string& text, int timeoutMs, std::size_t times = 1);

}  // namespace krntest
