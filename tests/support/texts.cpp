#include "texts.h"

#include "test_server.h"

#include <algorithm>
#include <mutex>

namespace krntest {
namespace {

// Never destroyed: a receive thread that a test left winding down may still
// deliver its last text ("receive thread Quit!") while the process exits and
// runs the destructors of this file's statics.
std::mutex& textMutex = *new std::mutex;
std::vector<std::string>& texts = *new std::vector<std::string>;
std::function<void(const std::string&)>& extra = *new std::function<void(const std::string&)>;

void Record(const char* text) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> guard(textMutex);
        texts.emplace_back(text);
        hook = extra;
    }
    if (hook) hook(text);
}

}  // namespace

void CaptureTexts(std::function<void(const std::string&)> also) {
    {
        std::lock_guard<std::mutex> guard(textMutex);
        extra = std::move(also);
    }
    SetPrintCallback(Record);
}

void ClearTexts() {
    std::lock_guard<std::mutex> guard(textMutex);
    texts.clear();
}

std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(textMutex);
    return texts;
}

std::size_t CountText(const std::string& text) {
    std::lock_guard<std::mutex> guard(textMutex);
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

bool WaitForText(const std::string& text, int timeoutMs, std::size_t times) {
    return WaitUntil([&] { return CountText(text) >= times; }, timeoutMs);
}

}  // namespace krntest
