// The parts of the socket helpers that are the same on every OS.
#include "netio.h"

#include "platform/clock.h"

#include <mutex>
#include <random>

namespace netio {

// The socket may take fewer bytes than offered, so each pass goes on from where the last one
// ended: 100 bytes taken as 60 and then 40 need two passes. On false, part of the data may already
// have gone out, and the caller can't tell how much.
bool SendAll(Socket socket, const void* data, std::size_t length) {
    auto* at = static_cast<const char*>(data);
    while (length > 0) {
        long sent = Send(socket, at, length);
        if (sent <= 0) return false;
        at += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The end of the stream counts as failure too: a peer that closes after 10 of 24 bytes gives
// false, with those 10 already in the buffer.
bool ReceiveAll(Socket socket, void* buffer, std::size_t length) {
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        long got = Receive(socket, at, length);
        if (got <= 0) return false;
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

Socket StartListening(const std::string& ip, std::uint16_t port, int backlog, std::string* error) {
    if (!Startup()) {
        if (error) *error = "cannot start the network layer";
        return kInvalid;
    }
    return Listen(ip, port, backlog, error);
}

void CloseIfOpen(Socket* socket) {
    if (*socket != kInvalid) Close(*socket);
    *socket = kInvalid;
}

std::string RandomLoopbackAddress() {
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(NowNanoseconds()));
    // Every draw changes the one generator that all threads share. The last part is 1 to 254, so
    // it is never 0 or 255: a draw of 254 gives 1 + 0.
    std::lock_guard<std::mutex> guard(mutex);
    return "127." + std::to_string(1 + random() % 254) + "." + std::to_string(random() % 256) + "." +
           std::to_string(1 + random() % 254);
}

std::uint64_t NowNanoseconds() { return krn::MonotonicNanoseconds(); }

void SleepMilliseconds(unsigned milliseconds) { krn::SleepMilliseconds(milliseconds); }

struct Pause::Timer {
    krn::PauseTimer pause{};
    bool open = false;
};

// Whether the open succeeded is kept, so that the destructor closes only a timer that was opened.
Pause::Pause() : timer_(new Timer) { timer_->open = krn::PauseOpen(&timer_->pause); }

Pause::~Pause() {
    if (timer_->open) krn::PauseClose(&timer_->pause);
}

void Pause::Start(unsigned milliseconds) { krn::PauseStart(&timer_->pause, milliseconds); }

void Pause::Wait() { krn::PauseWait(&timer_->pause); }

}  // namespace netio
