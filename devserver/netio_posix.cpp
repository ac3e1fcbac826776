/*
 * Wraps the POSIX calls for IPv4 TCP, carrying each descriptor as a Socket and giving kInvalid
 * where none could be had. Waits, sends and receives begin again when a signal interrupts them,
 * and a failed Accept leaves its cause in errno for LastError. A server short of descriptors
 * closes its reserve to accept one more connection; CloseIntoReserve later makes that connection's
 * descriptor the new reserve.
 */
#include "netio.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace netio {

bool Startup() { return true; }

Socket Listen(const std::string& ip, std::uint16_t port, int backlog, std::string* error) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return kInvalid;
    }
    int yes = 1;
    // Without this, a server started again soon after its last run could fail to bind while old
    // connections on the port are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + ip;
        close(s);
        return kInvalid;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, backlog) != 0) {
        // The message is made before the close, which may change errno.
        if (error) *error = "cannot listen on " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(s);
        return kInvalid;
    }
    return static_cast<Socket>(s);
}

std::uint16_t LocalPort(Socket socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Asks the kernel, so a listener opened on port 0 gives the port it was assigned. If the call
    // fails, the zeroed address yields 0.
    getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

Socket Accept(Socket listener) {
    for (;;) {
        int s = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) return static_cast<Socket>(s);
        // A signal, or a peer that gave up while in the backlog, says nothing against the
        // listener, so the next connection is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return kInvalid;
    }
}

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// A socket rather than a file: the same kind of descriptor on every OS.
Socket ReserveDescriptor() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? kInvalid : static_cast<Socket>(s);
}

Socket CloseIntoReserve(Socket connection, Socket like, bool reset) {
    if (reset) {
        // Lingering for zero seconds makes the close drop unsent data and send a reset. It must be
        // set before dup2, which does the closing.
        linger abortive{1, 0};
        setsockopt(static_cast<int>(connection), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    // dup2 closes the connection and puts the duplicate in its place at once.
    if (dup2(static_cast<int>(like), static_cast<int>(connection)) < 0) {
        // A failed dup2 may leave the connection open, so it is closed here and a new socket is
        // tried as the reserve.
        close(static_cast<int>(connection));
        return ReserveDescriptor();
    }
    // dup2 does not carry the close-on-exec flag over; without it a child program would inherit
    // the listening socket.
    fcntl(static_cast<int>(connection), F_SETFD, FD_CLOEXEC);
    // The number stays the same but now names the listener's socket: with listener 3 and
    // connection 7, the reserve is 7. The port therefore keeps listening until both are closed.
    return connection;
}

long DescriptorsLeft() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    long open = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] != '.') ++open;
        }
        closedir(fds);
        // Opening the directory took a descriptor that is free again by now. With a limit of 1024
        // and 10 entries seen, 9 are open and 1015 are left.
        --open;  // the directory's own
    } else {
        // Without /proc: every descriptor number below the limit, asked.
        long top = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 65536));
        for (long fd = 0; fd < top; ++fd) {
            if (fcntl(static_cast<int>(fd), F_GETFD) >= 0) ++open;
        }
    }
    return static_cast<long>(limit.rlim_cur) - open;
}

bool WaitReadableAny(const Socket* sockets, bool* readable, std::size_t count, int timeoutMs) {
    std::vector<pollfd> entries(count);
    for (std::size_t i = 0; i < count; ++i) entries[i] = {static_cast<int>(sockets[i]), POLLIN, 0};
    int rc;
    // An interrupted wait starts over with the full timeoutMs, so signals can make it last longer.
    do {
        rc = poll(entries.data(), static_cast<nfds_t>(count), timeoutMs);
    } while (rc < 0 && errno == EINTR);
    // poll reports errors and hang-ups even though only POLLIN was asked for. On a time-out or a
    // failure each mark is set to false, so none is left from an earlier call.
    for (std::size_t i = 0; i < count; ++i) readable[i] = rc > 0 && entries[i].revents != 0;
    return rc > 0;
}

bool WaitReadable(Socket socket, int timeoutMs) {
    pollfd entry{static_cast<int>(socket), POLLIN, 0};
    int rc;
    do {
        rc = poll(&entry, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

Socket Connect(const std::string& ip, std::uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kInvalid;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return kInvalid;
    }
    return static_cast<Socket>(s);
}

long Send(Socket socket, const void* data, std::size_t length) {
    ssize_t rc;
    do {
        // With MSG_NOSIGNAL, sending to a peer that has gone returns -1 instead of raising
        // SIGPIPE, which by default ends the process. The count returned may be less than length.
        rc = send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

long Receive(Socket socket, void* buffer, std::size_t length) {
    ssize_t rc;
    do {
        rc = recv(static_cast<int>(socket), buffer, length, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

void Close(Socket socket) { close(static_cast<int>(socket)); }

void Reset(Socket socket) {
    linger abortive{1, 0};
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(static_cast<int>(socket));
}

// The descriptor stays allotted, so its number can't pass to another socket while a thread still
// uses it; Close is still needed afterwards.
void ShutdownBoth(Socket socket) { shutdown(static_cast<int>(socket), SHUT_RDWR); }

void SetNoDelay(Socket socket) {
    int yes = 1;
    setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int LastError() { return errno; }

}  // namespace netio
