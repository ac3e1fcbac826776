#include "platform/net.h"

#include "platform/clock.h"
#include "test_points.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <atomic>

namespace krn {
namespace {

WSAEVENT EventOf(std::intptr_t handle) { return reinterpret_cast<WSAEVENT>(handle); }

// The system refused SIO_TCP_INITIAL_RTO (systems before Windows 8, Wine).
std::atomic<bool> initialRtoRefused{false};

// Takes (and resets) what the socket has reported since the last look: its
// FD_ bits, 0 when the look failed.
long TakeNetworkEvents(SOCKET s, const SocketWaiter& waiter) {
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(s, EventOf(waiter.handle), &happened) != 0) return 0;
    // Where a test may hand over events as Windows can report them (Wine
    // reports data and the close apart).
    KRN_TEST_POINT(SocketEvents, &happened.lNetworkEvents);
    return happened.lNetworkEvents;
}

// Waits for the socket's event or the wake signal until the deadline.
WaitOutcome WaitForSocket(const Exchange& exchange, std::uint64_t endMs) {
    std::uint64_t now = MonotonicMilliseconds();
    if (now >= endMs) return WaitOutcome::TimedOut;
    std::uint64_t left = endMs - now;
    WSAEVENT events[2] = {EventOf(exchange.wake->handles[0]), EventOf(exchange.waiter->handle)};
    // The wake signal first: when both are up, stopping wins.
    DWORD rc = WSAWaitForMultipleEvents(2, events, FALSE, static_cast<DWORD>(left), FALSE);
    if (rc == WSA_WAIT_EVENT_0) return WaitOutcome::Interrupted;
    if (rc == WSA_WAIT_EVENT_0 + 1) return WaitOutcome::Done;
    if (rc == WSA_WAIT_TIMEOUT) return WaitOutcome::TimedOut;
    return WaitOutcome::Failed;
}

}  // namespace

bool ParseIpv4Address(const char* text, std::uint32_t* addressNetworkOrder) {
    IN_ADDR address{};
    if (inet_pton(AF_INET, text, &address) != 1) return false;
    *addressNetworkOrder = address.S_un.S_addr;
    return true;
}

std::uint16_t HostToNetwork16(std::uint16_t value) { return htons(value); }

bool WakeOpen(WakeSignal* wake) {
    WSAEVENT event = WSACreateEvent();  // manual reset, not signalled
    if (event == WSA_INVALID_EVENT) return false;
    wake->handles[0] = reinterpret_cast<std::intptr_t>(event);
    wake->handles[1] = 0;
    return true;
}

void WakeRaise(const WakeSignal& wake) { WSASetEvent(EventOf(wake.handles[0])); }

void WakeClose(WakeSignal* wake) {
    WSACloseEvent(EventOf(wake->handles[0]));
    wake->handles[0] = 0;
}

bool WaiterOpen(SocketWaiter* waiter) {
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return false;
    waiter->handle = reinterpret_cast<std::intptr_t>(event);
    waiter->readable = true;
    waiter->closed = false;
    return true;
}

void WaiterClose(SocketWaiter* waiter) {
    WSACloseEvent(EventOf(waiter->handle));
    waiter->handle = 0;
}

SocketHandle SocketOpenStream(SocketWaiter* waiter) {
    // Not inheritable: a child process that the host starts with handle
    // inheritance during a session would otherwise hold the connection open
    // past the loop's abortive close.
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 know no such flag.
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    if (s == INVALID_SOCKET) return kNoSocket;
    // The event may still be up from the previous socket: not reset here, a
    // call each cycle, since the connect's wait takes a word that names
    // nothing of this socket as no word (it looks before it goes on).
    // Makes the socket non-blocking; its connect, read and close are reported
    // through the waiter's event, which a wait can combine with the wake.
    if (WSAEventSelect(s, EventOf(waiter->handle), FD_CONNECT | FD_READ | FD_CLOSE) != 0) {
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<SocketHandle>(s);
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
    // within a cycle. Older systems and Wine refuse this; that is fine, and
    // once refused it is not asked again (it would cost a call every cycle).
    if (initialRtoRefused.load(std::memory_order_relaxed)) return;
    TCP_INITIAL_RTO_PARAMETERS rto{};
    rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    bool refused = WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr) != 0;
    KRN_TEST_POINT(InitialRtoAsked, &refused);
    if (refused) initialRtoRefused.store(true, std::memory_order_relaxed);
}

WaitOutcome SocketConnect(SocketHandle socket, const Ipv4Endpoint& endpoint, const Exchange& exchange) {
    SOCKET s = static_cast<SOCKET>(socket);
    sockaddr_in address{};
    address.sin_family = endpoint.family;
    address.sin_port = endpoint.portNetworkOrder;
    address.sin_addr.S_un.S_addr = endpoint.addressNetworkOrder;
    exchange.waiter->readable = true;  // unknown: the receive tries at once
    exchange.waiter->closed = false;
    if (socket == kNoSocket) return WaitOutcome::Done;  // the send reports it
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return WaitOutcome::Done;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return WaitOutcome::Done;
    std::uint64_t endMs = NextWaitEnd(exchange);
    for (;;) {
        WaitOutcome waited = WaitForSocket(exchange, endMs);
        if (waited != WaitOutcome::Done) return waited;
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(s, EventOf(exchange.waiter->handle), &happened) != 0) return WaitOutcome::Done;
        KRN_TEST_POINT(SocketEvents, &happened.lNetworkEvents);
        exchange.waiter->readable = (happened.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0;
        exchange.waiter->closed = (happened.lNetworkEvents & FD_CLOSE) != 0;
        // Made or refused: either way the connect is over, and a refused
        // socket fails the send as after a blocking connect.
        if (happened.lNetworkEvents & (FD_CONNECT | FD_CLOSE)) return WaitOutcome::Done;
    }
}

long SocketSend(SocketHandle socket, const void* data, std::size_t length) {
    int rc = send(static_cast<SOCKET>(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    return rc == SOCKET_ERROR ? -1 : rc;
}

WaitOutcome SocketReceiveWhole(SocketHandle socket, void* buffer, std::size_t length, const Exchange& exchange) {
    SOCKET s = static_cast<SOCKET>(socket);
    auto* at = static_cast<char*>(buffer);
    std::size_t received = 0;
    std::uint64_t endMs = NextWaitEnd(exchange);
    // Each socket call is a request to the network stack (under Wine, to its
    // server). So the receive waits for the socket's word before it reads,
    // rather than reading first to hear that nothing is there yet, and it
    // reads as soon as the word comes: it looks at what the socket reported
    // (which also resets the event) only when a read has not finished the
    // reply, so that a reply that comes whole costs one wait and one read.
    // FD_CLOSE is reported once, perhaps in the same look as the last
    // FD_READ: once it has come (here or in the connect), no word is waited
    // for any more. The receive reads on until recv says the connection has
    // ended, and running out of data ends the exchange at once rather than
    // at the idle bound.
    bool& closed = exchange.waiter->closed;
    bool mayRead = exchange.waiter->readable || closed;
    while (received < length) {
        if (!mayRead) {
            WaitOutcome waited = WaitForSocket(exchange, endMs);
            if (waited != WaitOutcome::Done) return waited;
            mayRead = true;  // the event stays up until the look below
            continue;
        }
        int got = recv(s, at + received, static_cast<int>(length - received), 0);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            endMs = NextWaitEnd(exchange);
            if (received == length) break;
            // After the close nothing more is signalled: read on.
            if (closed) continue;
        } else if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
            return WaitOutcome::Failed;
        } else if (closed) {
            return WaitOutcome::Failed;  // out of data, and no more can come
        }
        // Resets the event; FD_READ comes again after the last recv if more
        // data waits, and FD_CLOSE once the peer is gone.
        long events = TakeNetworkEvents(s, *exchange.waiter);
        if (events & FD_CLOSE) closed = true;
        mayRead = (events & (FD_READ | FD_CLOSE)) != 0;
    }
    return WaitOutcome::Done;
}

int SocketLastError() { return WSAGetLastError(); }

void SocketClose(SocketHandle socket) {
    // With SO_LINGER 0, closesocket resets the connection: no FIN, no
    // TIME_WAIT. A shutdown first would only cost another round trip to the
    // network stack.
    if (socket != kNoSocket) closesocket(static_cast<SOCKET>(socket));
}

}  // namespace krn
