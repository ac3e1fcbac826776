#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

namespace krn {

bool ParseIpv4Address(const char* text, std::uint32_t* addressNetworkOrder) {
    IN_ADDR address{};
    if (inet_pton(AF_INET, text, &address) != 1) return false;
    *addressNetworkOrder = address.S_un.S_addr;
    return true;
}

std::uint16_t HostToNetwork16(std::uint16_t value) { return htons(value); }

SocketHandle SocketOpenStream() {
    // Not inheritable, as SOCK_CLOEXEC makes it on Linux: a child process
    // that the host starts with inheritance during a session would otherwise
    // hold the connection open past the library's abortive close. Overlapped
    // as socket() makes it, so that event-based waits work on it.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 know no such flag.
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

void SocketPrepareForExchange(SocketHandle socket) {
    if (socket == kNoSocket) return;
    SOCKET s = static_cast<SOCKET>(socket);
    // An abortive close leaves no TIME_WAIT entry: one exchange every 6 ms
    // would otherwise hold thousands of local ports for two minutes each.
    linger abortive{};
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    // Windows retries a refused SYN for about 2 s; without retries a
    // refused connect fails at once and the loop notices a returning server
    // within a cycle. Older systems and Wine may refuse this; that is fine.
    TCP_INITIAL_RTO_PARAMETERS rto{};
    rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
}

int SocketConnect(SocketHandle socket, const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = endpoint.family;
    address.sin_port = endpoint.portNetworkOrder;
    address.sin_addr.S_un.S_addr = endpoint.addressNetworkOrder;
    int rc = connect(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return rc == 0 ? 0 : -1;
}

long SocketSend(SocketHandle socket, const void* data, std::size_t length) {
    int rc = send(static_cast<SOCKET>(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    return rc == SOCKET_ERROR ? -1 : rc;
}

long SocketReceive(SocketHandle socket, void* buffer, std::size_t length) {
    int rc = recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), static_cast<int>(length), 0);
    return rc == SOCKET_ERROR ? -1 : rc;
}

int SocketLastError() { return WSAGetLastError(); }

void SocketClose(SocketHandle socket) {
    // closesocket alone wakes a thread blocked on the socket here, and with
    // SO_LINGER 0 it resets the connection: no FIN, no TIME_WAIT. A shutdown
    // first would only cost another round trip to the network stack.
    closesocket(static_cast<SOCKET>(socket));
}

}  // namespace krn
