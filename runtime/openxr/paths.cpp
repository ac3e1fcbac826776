/*
 * Checks names and paths character by character, with WellFormedPath applying WellFormedComponent
 * to each piece between slashes.
 */
#include "paths.h"

namespace krnxr {
namespace {

bool PathChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }

}  // namespace

bool WellFormedComponent(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!PathChar(c)) return false;
    return true;
}

bool WellFormedPath(const std::string& text) {
    if (text.size() < 2 || text[0] != '/') return false;
    size_t start = 1;
    // The <= catches a trailing slash: "/user/" has size 6, start reaches 6, and the empty
    // component found there is rejected.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string component = text.substr(start, end - start);
        if (!WellFormedComponent(component) || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace krnxr
