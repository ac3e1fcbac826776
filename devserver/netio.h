// Small blocking TCP helpers for the tools, tests and benchmarks: the server
// side of the sync protocol and plain clients. Not part of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace netio {

using Socket = std::uintptr_t;
inline constexpr Socket kInvalid = ~Socket{0};

// Starts the network layer for this process (once); false on failure.
bool Startup();

// A listening IPv4 socket on ip:port (port 0 picks one), or kInvalid with a
// message in *error.
Socket Listen(const std::string& ip, std::uint16_t port, int backlog, std::string* error);
// Startup and Listen in one, for a server about to start: kInvalid with a
// message in *error when either fails.
Socket StartListening(const std::string& ip, std::uint16_t port, int backlog, std::string* error);
std::uint16_t LocalPort(Socket socket);
// Blocks until a connection arrives; kInvalid when the listener was closed
// or the accept failed (LastError says why).
Socket Accept(Socket listener);
// Whether an error of Accept (LastError) means the process, or the system,
// has no descriptor left for the connection: it stays in the backlog.
bool OutOfDescriptors(int error);
// A descriptor held in reserve, to be given back (Close) when the process
// runs out, so that a waiting connection can still be taken; kInvalid when
// none could be had.
Socket ReserveDescriptor();
// Closes `connection` (abortively when `reset`) and keeps its descriptor as
// the reserve, with no moment between at which another thread of the process
// could take it: the reserve then duplicates `like` (an open socket of the
// caller's, the listener). Returns the reserve, kInvalid when none could be
// kept.
Socket CloseIntoReserve(Socket connection, Socket like, bool reset);
// How many more descriptors this process may open: its limit less those
// open now; -1 when the OS sets no small limit per process.
long DescriptorsLeft();
// True once the socket is readable (data, end of stream or a pending
// connection) within timeoutMs; false on time-out or error.
bool WaitReadable(Socket socket, int timeoutMs);
// The same for `count` sockets at once: true once any is readable, with
// readable[i] set for each that is (an error or a hang-up counts).
bool WaitReadableAny(const Socket* sockets, bool* readable, std::size_t count, int timeoutMs);

Socket Connect(const std::string& ip, std::uint16_t port);

long Send(Socket socket, const void* data, std::size_t length);
bool SendAll(Socket socket, const void* data, std::size_t length);
long Receive(Socket socket, void* buffer, std::size_t length);
bool ReceiveAll(Socket socket, void* buffer, std::size_t length);

// Graceful close.
void Close(Socket socket);
// Closes *socket unless it is kInvalid, and leaves kInvalid there.
void CloseIfOpen(Socket* socket);
// Abortive close: the peer sees a reset.
void Reset(Socket socket);
// Wakes a thread blocked on the socket without closing it.
void ShutdownBoth(Socket socket);

// Sends small writes at once instead of gathering them (Nagle's algorithm).
void SetNoDelay(Socket socket);

int LastError();

// A random address of the loopback range, 127.x.y.z: a server of its own on a
// fixed port, beside others doing the same.
std::string RandomLoopbackAddress();

// Monotonic time in nanoseconds, and a precise sleep: the clock target's
// (src/platform/clock.h), under the names the device side uses.
std::uint64_t NowNanoseconds();
void SleepMilliseconds(unsigned milliseconds);

// The library's own pause (its platform/clock.h), kept by one thread for
// many pauses as the sync loop keeps its own: Start, then Wait until the
// length has passed since the start. For a client that paces itself as the
// loop does.
class Pause {
public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
    void Start(unsigned milliseconds);
    void Wait();

private:
    struct Timer;
    std::unique_ptr<Timer> timer_;
};

}  // namespace netio
