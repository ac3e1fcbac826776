// IPv4 TCP sockets and the network layer's start-up, behind one interface so
// that the sync loop and start-up read the same on every OS.
//
// The sync loop owns every socket it opens and is the only one to close it.
// Another thread never closes a socket under it: it raises the loop's wake
// signal, and every wait of an exchange returns at once when that signal is
// up. Each wait is also bounded by a deadline, so that a device which
// accepts and never answers cannot hold the loop.
#pragma once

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

// A signal that, once raised, stays up and makes every wait that names it
// return. Windows: a manual-reset event; POSIX: a pipe whose read end turns
// readable. Raising it is safe from any thread for as long as it is open;
// whoever owns it closes it, once, after nobody can raise it any more.
struct WakeSignal {
    std::intptr_t handles[2];
};
bool WakeOpen(WakeSignal* wake);
void WakeRaise(const WakeSignal& wake);
void WakeClose(WakeSignal* wake);

// What a thread needs to wait on its sockets (Windows: one event that each
// socket in turn reports to; nothing on POSIX). One per thread that waits.
struct SocketWaiter {
    std::intptr_t handle;
    // Windows: that the socket reported data or its close while the connect
    // was waited for (reported once, so the receive must not wait for it).
    bool readable;
    // Windows: that the socket has reported its close (FD_CLOSE), in the
    // connect or the receive. It is reported once, perhaps together with the
    // last data: after it no further word comes, so the receive reads on
    // without waiting, and running out of data ends the exchange.
    bool closed;
};
bool WaiterOpen(SocketWaiter* waiter);
void WaiterClose(SocketWaiter* waiter);

// How a bounded wait ended.
enum class WaitOutcome {
    Done,         // the operation finished (which may be a failure the next call reports)
    Failed,       // the operation failed (receive: connection ended or reset)
    TimedOut,     // the deadline passed first
    Interrupted,  // the wake signal was raised
};

// A bounded exchange on one socket. A wait ends when the wake is raised,
// when nothing has come for `idleMs` (counted from the start of the connect
// or the receive, and again from every piece received), or at the hard
// deadline, on the monotonic clock of platform/clock.h, in milliseconds.
struct Exchange {
    SocketWaiter* waiter;
    const WakeSignal* wake;
    std::uint64_t deadlineMs;
    std::uint64_t idleMs;
};

// The end of the next wait: `idleMs` from now, but no later than the
// exchange's deadline.
std::uint64_t NextWaitEnd(const Exchange& exchange);

// A non-inheritable IPv4 stream socket, ready for waits through
// `waiter` (non-blocking underneath), or kNoSocket.
SocketHandle SocketOpenStream(SocketWaiter* waiter);
// Readies a socket for one short exchange: an abortive close (no TIME_WAIT
// left behind per exchange) and, where the OS allows it, a connect that a
// refusal fails at once instead of after SYN retries.
void SocketPrepareForExchange(SocketHandle socket);
// Starts the connection and waits until it is made or has failed. A failure
// is not reported here: the socket is left as a failed blocking connect
// leaves it, so that the next send reports the error it would report then.
WaitOutcome SocketConnect(SocketHandle socket, const Ipv4Endpoint& endpoint, const Exchange& exchange);
// One send call: bytes sent, or -1 (the error from SocketLastError).
long SocketSend(SocketHandle socket, const void* data, std::size_t length);
// Receives until `length` bytes are in. A connection that ends or fails
// first is Failed.
WaitOutcome SocketReceiveWhole(SocketHandle socket, void* buffer, std::size_t length, const Exchange& exchange);
// The error code of the calling thread's last failed socket call.
int SocketLastError();
// Closes the socket. Only its owner calls this.
void SocketClose(SocketHandle socket);

}  // namespace krn
