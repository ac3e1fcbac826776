// The well-formedness rules of OpenXR's semantic paths and of the names of
// actions and action sets. Pure functions.
#pragma once

#include <string>

namespace krnxr {

// "/user/hand/left": begins with '/', components of [a-z0-9-_.] that are
// not "." or "..", no empty component, no trailing '/'.
bool WellFormedPath(const std::string& text);
// One path component of [a-z0-9-_.], not empty.
bool WellFormedComponent(const std::string& text);

}  // namespace krnxr
