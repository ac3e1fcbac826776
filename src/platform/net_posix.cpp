#include "platform/net.h"

#include "platform/clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krn {
namespace {

// Waits until `fd` shows `events` or the wake's read end turns readable,
// bounded by the deadline. On Done, *shown holds what the socket showed.
WaitOutcome WaitForSocket(int fd, short events, const Exchange& exchange, std::uint64_t endMs, short* shown) {
    for (;;) {
        std::uint64_t now = MonotonicMilliseconds();
        if (now >= endMs) return WaitOutcome::TimedOut;
        pollfd watched[2] = {};
        watched[0].fd = static_cast<int>(exchange.wake->handles[0]);
        watched[0].events = POLLIN;
        watched[1].fd = fd;
        watched[1].events = events;
        int rc = poll(watched, 2, static_cast<int>(endMs - now));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return WaitOutcome::Failed;
        }
        if (rc == 0) continue;  // the deadline test above decides
        // The wake first: when both are up, stopping wins.
        if (watched[0].revents != 0) return WaitOutcome::Interrupted;
        *shown = watched[1].revents;
        return WaitOutcome::Done;
    }
}

}  // namespace

bool ParseIpv4Address(const char* text, std::uint32_t* addressNetworkOrder) {
    in_addr address{};
    if (inet_pton(AF_INET, text, &address) != 1) return false;
    *addressNetworkOrder = address.s_addr;
    return true;
}

std::uint16_t HostToNetwork16(std::uint16_t value) { return htons(value); }

bool WakeOpen(WakeSignal* wake) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wake->handles[0] = fds[0];
    wake->handles[1] = fds[1];
    return true;
}

void WakeRaise(const WakeSignal& wake) {
    // One byte that nobody reads: the read end stays readable for good.
    const char up = 1;
    ssize_t rc;
    do {
        rc = write(static_cast<int>(wake.handles[1]), &up, 1);
    } while (rc < 0 && errno == EINTR);
}

void WakeClose(WakeSignal* wake) {
    close(static_cast<int>(wake->handles[0]));
    close(static_cast<int>(wake->handles[1]));
    wake->handles[0] = wake->handles[1] = -1;
}

bool WaiterOpen(SocketWaiter* waiter) {
    waiter->handle = 0;
    waiter->readable = true;
    waiter->closed = false;
    return true;
}

void WaiterClose(SocketWaiter* waiter) { waiter->handle = 0; }

SocketHandle SocketOpenStream(SocketWaiter*) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

WaitOutcome SocketConnect(SocketHandle socket, const Ipv4Endpoint& endpoint, const Exchange& exchange) {
    if (socket == kNoSocket) return WaitOutcome::Done;  // the send reports it
    int s = static_cast<int>(socket);
    sockaddr_in address{};
    address.sin_family = endpoint.family;
    address.sin_port = endpoint.portNetworkOrder;
    address.sin_addr.s_addr = endpoint.addressNetworkOrder;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return WaitOutcome::Done;
    if (errno != EINPROGRESS && errno != EINTR) return WaitOutcome::Done;
    short shown = 0;
    WaitOutcome waited = WaitForSocket(s, POLLOUT, exchange, NextWaitEnd(exchange), &shown);
    if (waited != WaitOutcome::Done) return waited;
    // A connect that failed: takes its pending error, as a blocking connect
    // would have, so that the send reports what it reports after a failed
    // blocking connect. A connect that was made has none to take.
    if ((shown & (POLLERR | POLLHUP)) != 0) {
        int pending = 0;
        socklen_t size = sizeof pending;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &size);
    }
    return WaitOutcome::Done;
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

WaitOutcome SocketReceiveWhole(SocketHandle socket, void* buffer, std::size_t length, const Exchange& exchange) {
    int s = static_cast<int>(socket);
    auto* at = static_cast<unsigned char*>(buffer);
    std::size_t received = 0;
    std::uint64_t endMs = NextWaitEnd(exchange);
    // Right after the request the reply is seldom in yet: the first look is
    // a wait, not a receive that would only hear that nothing has come.
    bool mayRead = false;
    short shown = 0;
    while (received < length) {
        if (!mayRead) {
            WaitOutcome waited = WaitForSocket(s, POLLIN, exchange, endMs, &shown);
            if (waited != WaitOutcome::Done) return waited;
            mayRead = true;
        }
        ssize_t got = recv(s, at + received, length - received, 0);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            endMs = NextWaitEnd(exchange);
            continue;  // the rest may be in already
        }
        if (got == 0) return WaitOutcome::Failed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WaitOutcome::Failed;
        mayRead = false;
    }
    return WaitOutcome::Done;
}

int SocketLastError() { return errno; }

void SocketClose(SocketHandle socket) {
    // With SO_LINGER 0 the close resets the connection: no FIN, no TIME_WAIT.
    if (socket != kNoSocket) close(static_cast<int>(socket));
}

}  // namespace krn
