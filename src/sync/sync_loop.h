// The sync loop: the body of the receive thread.
#pragma once

#include "platform/net.h"

#include <cstdint>

namespace krn {

// How long the device may leave an exchange without a sign of life (the
// connect made, a piece of the reply) before the loop gives the exchange up
// and begins the next cycle. A first reply may come at any time within
// start-up's wait of about one second, so no shorter bound would keep every
// reply that start-up accepts. A reply still coming in slow pieces is kept
// up to the hard bound.
inline constexpr unsigned kExchangeIdleMs = 1000;
inline constexpr unsigned kExchangeLimitMs = 5000;

// What start-up hands to the loop it starts; the loop owns it from then on
// and deletes it.
struct LoopStart {
    std::uint64_t generation;
    Ipv4Endpoint endpoint;
};

// Starts its first pause, and meanwhile takes a hold of its own on the
// network layer and opens its wake signal (raised by whoever ends the
// generation, found in loopWake) and its socket waiter. Then it exchanges
// one request and one reply with the device-side server every cycle,
// publishes each whole reply and queues flagged events, for as long as its
// generation runs. Then it closes what it owns, gives back its hold, and
// counts itself out (NoteLoopEnded). `start` is a LoopStart made with new.
void RunSyncLoop(void* start);

}  // namespace krn
