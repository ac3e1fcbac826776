// OS-neutral socket helpers built on the platform calls.
#include "platform/net.h"

namespace krn {

bool SocketReceiveWhole(SocketHandle socket, void* buffer, std::size_t length,
                        const std::atomic<SocketHandle>* owner) {
    auto* at = static_cast<unsigned char*>(buffer);
    std::size_t received = 0;
    while (received < length) {
        // Tested only between receives: once the slot holds another handle, the rest is not read
        // and the buffer keeps a partial reply.
        if (received > 0 && owner != nullptr && owner->load() != socket) return false;
        long got = SocketReceive(socket, at + received, length - received);
        if (got <= 0) return false;
        received += static_cast<std::size_t>(got);
    }
    return true;
}

// The exchange empties the slot before the close, so of two threads racing here only one gets the
// handle.
void SocketCloseSlot(std::atomic<SocketHandle>& slot) {
    SocketHandle socket = slot.exchange(kNoSocket);
    if (socket != kNoSocket) SocketClose(socket);
}

}  // namespace krn
