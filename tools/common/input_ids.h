// The controller inputs the library serves, in the order of a controller
// record's slots: `pressed` holds buttons 0-9, 16 and 17; `touched` and
// `axes` hold 16 and 17 only. The recording format, the pages' state and the
// simulator's input names all follow this one list.
#pragma once

#include <cstddef>

namespace krninput {

inline constexpr std::size_t kButtonCount = 12;
inline constexpr std::size_t kAnalogCount = 2;
inline constexpr int kButtonIds[kButtonCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17};
inline constexpr int kAnalogIds[kAnalogCount] = {16, 17};

}  // namespace krninput
