#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krn {

bool ParseIpv4Address(const char* text, std::uint32_t* addressNetworkOrder) {
    in_addr address{};
    if (inet_pton(AF_INET, text, &address) != 1) return false;
    *addressNetworkOrder = address.s_addr;
    return true;
}

std::uint16_t HostToNetwork16(std::uint16_t value) { return htons(value); }

SocketHandle SocketOpenStream() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? kNoSocket : static_cast<SocketHandle>(s);
}

void SocketPrepareForExchange(SocketHandle socket) {
    if (socket == kNoSocket) return;
    // An abortive close leaves no TIME_WAIT entry behind each exchange.
    linger abortive{};
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

int SocketConnect(SocketHandle socket, const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = endpoint.family;
    address.sin_port = endpoint.portNetworkOrder;
    address.sin_addr.s_addr = endpoint.addressNetworkOrder;
    int rc;
    do {
        rc = connect(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

long SocketSend(SocketHandle socket, const void* data, std::size_t length) {
    // MSG_NOSIGNAL: a send on a reset or unconnected socket must report an
    // error, not raise SIGPIPE in the host process.
    ssize_t rc;
    do {
        rc = send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : static_cast<long>(rc);
}

long SocketReceive(SocketHandle socket, void* buffer, std::size_t length) {
    ssize_t rc;
    do {
        rc = recv(static_cast<int>(socket), buffer, length, 0);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : static_cast<long>(rc);
}

int SocketLastError() { return errno; }

void SocketClose(SocketHandle socket) {
    int s = static_cast<int>(socket);
    // Only the receive side: that wakes a thread blocked in connect or
    // receive and sends nothing. Shutting down the send side too would send
    // a FIN first, the close after it would no longer be abortive, and every
    // exchange would leave a TIME_WAIT entry behind.
    shutdown(s, SHUT_RD);
    close(s);
}

}  // namespace krn
