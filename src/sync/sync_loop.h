// The sync loop: the body of the receive thread.
#pragma once

#include "platform/net.h"

#include <cstdint>

namespace krn {

// How long one exchange (connect, send, whole reply) may take before the
// loop gives it up and begins the next cycle. A first reply may come at any
// time within start-up's wait of about one second, so no shorter bound
// would keep every reply that start-up accepts.
inline constexpr unsigned kExchangeTimeoutMs = 1000;
// How long the device may send no whole reply before the connected query
// answers 0 for every device, until a whole reply comes again.
inline constexpr unsigned kSilenceMs = 1000;

// What start-up hands to the loop it starts; the loop owns it from then on
// and deletes it.
struct LoopStart {
    std::uint64_t generation;
    Ipv4Endpoint endpoint;
    // Raised by whoever ends the generation; owned and closed by the loop.
    WakeSignal wake;
};

// Exchanges one request and one reply with the device-side server every
// cycle, publishes each whole reply and queues flagged events, for as long
// as its generation runs. Then it closes what it owns, balances the network
// start-up taken on its behalf, and counts itself out (NoteLoopEnded).
// `start` is a LoopStart made with new.
void RunSyncLoop(void* start);

}  // namespace krn
