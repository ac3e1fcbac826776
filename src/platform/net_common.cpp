// What the socket layers of both OSes share.
#include "platform/net.h"

#include "platform/clock.h"

namespace krn {

std::uint64_t NextWaitEnd(const Exchange& exchange) {
    std::uint64_t idleEnd = MonotonicMilliseconds() + exchange.idleMs;
    return idleEnd < exchange.deadlineMs ? idleEnd : exchange.deadlineMs;
}

}  // namespace krn
