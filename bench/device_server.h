// The device side for the benchmarks: a server thread that answers every
// connection at once with a 728-byte state stamped with its send time and a
// sequence number, and a bare client that does the library's exchange with
// nothing around it, as the baseline.
//
// The server tells the two clients apart by a tag byte in the reserved part
// of the request (the library sends zeros there), so both can run against it
// at the same time and see the same machine.
#pragma once

#include "Korrin_Simulator.h"
#include "netio.h"
#include "sync_server.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline constexpr std::uint8_t kBaselineTag = 0xB5;

// Where a reply carries its stamp: the first 12 carried bytes of each pose.
std::uint64_t SendTimeOf(const PoseRecord& pose);
std::uint32_t SequenceOf(const PoseRecord& pose);

// Values (times, durations) that one thread records all along into a ring
// and another reads for a window between Start and Stop. Fixed capacity, so
// that recording never allocates; the ring holds minutes of cycles.
class ValueLog {
public:
    ValueLog() : values_(kCapacity) {}
    // Called by the one recording thread.
    void Record(std::uint64_t value);
    void Start() { begin_ = end_ = count_.load(std::memory_order_acquire); }
    void Stop() { end_ = count_.load(std::memory_order_acquire); }
    // The values recorded between Start and Stop, in order.
    std::vector<std::uint64_t> Values() const;

private:
    static constexpr std::size_t kCapacity = 1u << 16;
    std::vector<std::uint64_t> values_;
    std::atomic<std::size_t> count_{0};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// On the shared server core.
class DeviceServer {
public:
    enum class Mode { Reply, Hang };

    DeviceServer();
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Listens on port 8000 (the library's fixed network port) of a loopback
    // address of its own, 127.x.y.z, so that runs side by side don't meet.
    bool Start();
    void Stop();
    const std::string& Address() const { return core_.Address(); }

    // Reply: answer at once. Hang: read the library's request and answer
    // nothing until the peer closes. Read at each new connection.
    void SetMode(Mode mode) { mode_.store(mode); }
    bool Hanging() const { return core_.Hanging() > 0; }
    // The next reply to the library flags an event (type 42).
    void FlagEventOnNextReply() { eventNext_.store(true); }
    // Every reply to the library flags an event, until turned off.
    void FlagEventOnEveryReply(bool on) { eventEvery_.store(on); }

    ValueLog& LibrarySends() { return librarySends_; }
    ValueLog& BaselineSends() { return baselineSends_; }

private:
    devserver::Plan Respond(const SyncRequest& request, SimulatorState* reply);

    devserver::SyncServer core_;
    std::atomic<Mode> mode_{Mode::Reply};
    std::atomic<bool> eventNext_{false};
    std::atomic<bool> eventEvery_{false};
    std::uint32_t librarySequence_ = 0;
    std::uint32_t baselineSequence_ = 0;
    SimulatorState state_{};
    ValueLog librarySends_;
    ValueLog baselineSends_;
};

// The baseline: the same exchange as the library's loop (6 ms pause on the
// same kept timer, connect, send 24 bytes, receive 728, abortive close),
// with no library around it.
class BareClient {
public:
    explicit BareClient(std::string address);
    ~BareClient();
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    void Start();
    void Stop();

    std::uint64_t Replies() const { return replies_.load(); }
    std::uint64_t Failures() const { return failures_.load(); }
    // Send time stamped into the latest reply; 0 before the first.
    std::uint64_t LatestSendTime() const { return latestSendTime_.load(); }
    // CPU clock of the client's thread (valid once started).
    std::uintptr_t CpuClock() const { return cpuClock_.load(); }

    // One exchange now, no pause; its duration in ns, or -1.
    static double OneExchange(const std::string& address);

private:
    void Run();

    std::string address_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> replies_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> latestSendTime_{0};
    std::atomic<std::uintptr_t> cpuClock_{0};
};

}  // namespace bench
