// Blocking IPv4 TCP sockets and the network layer's start-up, behind one
// interface so that the sync loop and start-up read the same on every OS.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace krn {

// An OS socket handle widened to one integer type. On Windows SOCKET is
// UINT_PTR and INVALID_SOCKET is ~0; on POSIX the descriptor -1 converts to
// the same value, so one "no socket" value serves both.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};

// An IPv4 socket address: family, then port and address in network order.
struct Ipv4Endpoint {
    std::uint16_t family;
    std::uint16_t portNetworkOrder;
    std::uint32_t addressNetworkOrder;
};
inline constexpr std::uint16_t kAddressFamilyIpv4 = 2;

// Starts the network layer (Windows Sockets 2.2; nothing on POSIX).
// Returns 0 or the layer's error code. Each success is balanced by one
// NetCleanup.
int NetStartup();
void NetCleanup();

// Converts a dotted-decimal IPv4 text (inet_pton); false when it does not
// convert. Host names are never looked up.
bool ParseIpv4Address(const char* text, std::uint32_t* addressNetworkOrder);
std::uint16_t HostToNetwork16(std::uint16_t value);

// An IPv4 stream socket, or kNoSocket.
SocketHandle SocketOpenStream();
// Readies a socket for one short exchange: an abortive close (no TIME_WAIT
// left behind per exchange) and, where the OS allows it, a connect that a
// refusal fails at once instead of after SYN retries.
void SocketPrepareForExchange(SocketHandle socket);
// 0 on success, -1 on failure.
int SocketConnect(SocketHandle socket, const Ipv4Endpoint& endpoint);
// One send call: bytes sent, or -1.
long SocketSend(SocketHandle socket, const void* data, std::size_t length);
// One receive call: bytes received, 0 at end of stream, or -1.
long SocketReceive(SocketHandle socket, void* buffer, std::size_t length);
// The error code of the calling thread's last failed socket call.
int SocketLastError();
// Closes the socket and wakes any thread blocked in connect, send or receive
// on it (Windows: closesocket wakes it; Linux: only shutdown does).
void SocketClose(SocketHandle socket);

// Receives until `length` bytes are in. A connection that ends or fails
// first is a failure. Between receive calls it checks that `owner` (when not
// null) still holds `socket`: once another thread has taken and closed it,
// the handle may already name someone else's socket.
bool SocketReceiveWhole(SocketHandle socket, void* buffer, std::size_t length,
                        const std::atomic<SocketHandle>* owner);

// Takes the socket out of the shared slot and closes it, in one atomic step
// with respect to the other side: whoever takes it closes it, exactly once.
void SocketCloseSlot(std::atomic<SocketHandle>& slot);

}  // namespace krn
