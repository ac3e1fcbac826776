// Counting socket-layer calls on Linux: this program defines the C library's
// socket, poll and close functions, so that every call of the library and of
// this program comes here first (the dynamic linker binds the library's
// references to the program's definitions) and then goes on to the C
// library's own, found once with dlsym. Nothing here allocates.
#include "bench_os.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace bench {

// Beside the role itself, in alloc_glibc.cpp.
int CurrentRoleIndex();

}  // namespace bench

namespace {

enum Function { kSocket, kSetsockopt, kGetsockopt, kConnect, kPoll, kSend, kRecv, kShutdown, kClose, kFunctions };
const char* const kNames[kFunctions] = {"socket", "setsockopt", "getsockopt", "connect", "poll",
                                        "send",   "recv",       "shutdown",   "close"};

std::atomic<std::uint64_t> counts[3][kFunctions]{};
std::atomic<bool> counting{false};
std::atomic<void*> real[kFunctions]{};

// The C library's function; resolved on first use, since the dynamic
// linker may call close before any constructor of this program has run.
template <typename F>
F Real(Function function) {
    void* address = real[function].load(std::memory_order_acquire);
    if (address == nullptr) {
        address = dlsym(RTLD_NEXT, kNames[function]);
        real[function].store(address, std::memory_order_release);
    }
    return reinterpret_cast<F>(address);
}

inline void Count(Function function) {
    if (counting.load(std::memory_order_relaxed)) {
        counts[bench::CurrentRoleIndex()][function].fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    Count(kSocket);
    return Real<int (*)(int, int, int)>(kSocket)(domain, type, protocol);
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    Count(kSetsockopt);
    return Real<int (*)(int, int, int, const void*, socklen_t)>(kSetsockopt)(fd, level, name, value, length);
}

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
    Count(kGetsockopt);
    return Real<int (*)(int, int, int, void*, socklen_t*)>(kGetsockopt)(fd, level, name, value, length);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    Count(kConnect);
    return Real<int (*)(int, const sockaddr*, socklen_t)>(kConnect)(fd, address, length);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    Count(kPoll);
    return Real<int (*)(pollfd*, nfds_t, int)>(kPoll)(fds, count, timeoutMs);
}

extern "C" ssize_t send(int fd, const void* data, std::size_t length, int flags) {
    Count(kSend);
    return Real<ssize_t (*)(int, const void*, std::size_t, int)>(kSend)(fd, data, length, flags);
}

extern "C" ssize_t recv(int fd, void* buffer, std::size_t length, int flags) {
    Count(kRecv);
    return Real<ssize_t (*)(int, void*, std::size_t, int)>(kRecv)(fd, buffer, length, flags);
}

extern "C" int shutdown(int fd, int how) {
    Count(kShutdown);
    return Real<int (*)(int, int)>(kShutdown)(fd, how);
}

extern "C" int close(int fd) {
    Count(kClose);
    return Real<int (*)(int)>(kClose)(fd);
}

namespace bench {

bool StartSocketCallCounting(std::string* scope) {
    // Resolved now, outside any counted window.
    for (int f = 0; f < kFunctions; ++f) Real<void*>(static_cast<Function>(f));
    counting.store(true);
    if (scope) {
        *scope =
            "the C library's socket, setsockopt, getsockopt, connect, poll, send, recv, shutdown and close, "
            "by thread (close of any descriptor)";
    }
    return true;
}

std::vector<CallCount> SocketCalls(Role role) {
    std::vector<CallCount> out;
    for (int f = 0; f < kFunctions; ++f) out.push_back({kNames[f], counts[static_cast<int>(role)][f].load()});
    return out;
}

}  // namespace bench
