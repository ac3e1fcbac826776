/*
 * Wraps Winsock for IPv4 TCP, giving kInvalid for a socket that could not be had and -1 for a
 * failed send or receive, as the callers expect on either OS. Winsock must be started before a
 * socket is made: Listen and Connect see to it through Startup, while ReserveDescriptor relies on
 * an earlier call. LastError gives Winsock's own codes, and OutOfDescriptors compares against
 * those.
 */
#include "netio.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <vector>

namespace netio {

bool Startup() {
    static std::once_flag once;
    static bool started = false;
    // Threads that arrive together wait for the one WSAStartup call and then read its result. A
    // failure is kept as well: later calls return false without trying again.
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

Socket Listen(const std::string& ip, std::uint16_t port, int backlog, std::string* error) {
    Startup();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        if (error) *error = "socket: error " + std::to_string(WSAGetLastError());
        return kInvalid;
    }
    BOOL yes = TRUE;
    // Makes a bind fail when another socket already holds the same address and port, so that a
    // clash shows as an error here. SO_REUSEADDR on Windows would instead let two sockets share
    // the port.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + ip;
        closesocket(s);
        return kInvalid;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, backlog) != 0) {
        // WSAGetLastError is read before closesocket, which may replace the code.
        if (error)
            *error =
                "cannot listen on " + ip + ":" + std::to_string(port) + ": error " + std::to_string(WSAGetLastError());
        closesocket(s);
        return kInvalid;
    }
    return static_cast<Socket>(s);
}

std::uint16_t LocalPort(Socket socket) {
    sockaddr_in address{};
    int length = sizeof address;
    getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

Socket Accept(Socket listener) {
    for (;;) {
        SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET) return static_cast<Socket>(s);
        int error = WSAGetLastError();
        // WSAECONNRESET means that a waiting peer went away before it was taken; the listener
        // itself still works, so the next connection is tried.
        if (error == WSAECONNRESET || error == WSAEINTR) continue;
        return kInvalid;
    }
}

bool OutOfDescriptors(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

Socket ReserveDescriptor() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? kInvalid : static_cast<Socket>(s);
}

// Windows has no small limit of sockets per process to keep a place in: a
// new socket is as good as the one closed.
Socket CloseIntoReserve(Socket connection, Socket, bool reset) {
    if (reset)
        Reset(connection);
    else
        Close(connection);
    return ReserveDescriptor();
}

long DescriptorsLeft() { return -1; }

bool WaitReadableAny(const Socket* sockets, bool* readable, std::size_t count, int timeoutMs) {
    std::vector<WSAPOLLFD> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].fd = static_cast<SOCKET>(sockets[i]);
        // Only readable data or a pending connection is asked for; WSAPoll adds errors and
        // hang-ups to revents by itself.
        entries[i].events = POLLRDNORM;
        entries[i].revents = 0;
    }
    int rc = WSAPoll(entries.data(), static_cast<ULONG>(count), timeoutMs);
    // After a time-out (0) or a failure (SOCKET_ERROR) each mark becomes false, whatever the array
    // held before.
    for (std::size_t i = 0; i < count; ++i) readable[i] = rc > 0 && entries[i].revents != 0;
    return rc > 0;
}

bool WaitReadable(Socket socket, int timeoutMs) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(socket);
    entry.events = POLLRDNORM;
    // A time-out gives 0 and a failure a negative value, so both come back as false.
    return WSAPoll(&entry, 1, timeoutMs) > 0;
}

Socket Connect(const std::string& ip, std::uint16_t port) {
    Startup();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return kInvalid;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return kInvalid;
    }
    return static_cast<Socket>(s);
}

long Send(Socket socket, const void* data, std::size_t length) {
    // Winsock takes the length as an int, so it must not exceed 2147483647. The count returned can
    // be smaller than length.
    int rc = send(static_cast<SOCKET>(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    return rc == SOCKET_ERROR ? -1 : rc;
}

long Receive(Socket socket, void* buffer, std::size_t length) {
    int rc = recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), static_cast<int>(length), 0);
    // Zero is passed on as it is: for a nonzero length it means that the peer has ended its side
    // of the stream, not that an error occurred.
    return rc == SOCKET_ERROR ? -1 : rc;
}

void Close(Socket socket) { closesocket(static_cast<SOCKET>(socket)); }

void Reset(Socket socket) {
    linger abortive{};
    // Lingering switched on with a time of zero turns the closesocket below into a reset that
    // discards unsent data; set after the close, it would have no effect.
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
    closesocket(static_cast<SOCKET>(socket));
}

// Ends both directions but keeps the handle, which the owner must still close.
void ShutdownBoth(Socket socket) { shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

void SetNoDelay(Socket socket) {
    BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

int LastError() { return WSAGetLastError(); }

}  // namespace netio
