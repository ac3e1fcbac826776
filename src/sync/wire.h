// The wire records of the sync protocol. Their layout is pinned in the public
// header; this adds what only the library needs to build and read them.
#pragma once

#include "Korrin_Simulator.h"

#include <cstddef>
#include <cstdint>

namespace krn {

inline constexpr std::uint8_t kRequestPrefix[4] = {0x5B, 0x72, 0x0A, 0x00};
inline constexpr std::size_t kRequestSize = sizeof(SyncRequest);
inline constexpr std::size_t kReplySize = sizeof(SimulatorState);
static_assert(kRequestSize == 24 && kReplySize == 728, "wire sizes");

// The 24 request bytes for one origin model.
SyncRequest BuildSyncRequest(std::int32_t originModel);

}  // namespace krn
