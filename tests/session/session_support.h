// Small helpers shared by the session and sync-loop tests.
#pragma once

#include "Korrin_Simulator.h"

#include "states.h"
#include "test_server.h"
#include "texts.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace sessiontest {

inline constexpr const char* kQuitText = "receive thread Quit!";
inline constexpr const char* kShutdownText = "KRN_Quit_S";
inline constexpr const char* kSendFailedPrefix = "send failed with error: ";
inline constexpr const char* kSendFailedSuffix = ", skip this transmit\n";
inline constexpr const char* kEventPrefix = "new event happen! type = ";

// "Within a few cycles", bounded for a loaded two-core machine under Wine.
inline constexpr int kFewCyclesMs = 10000;
// Long enough for a loop left behind to show itself with a text.
inline constexpr int kQuietMs = 300;

inline bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "send failed with error: <signed decimal>, skip this transmit\n", exactly.
inline bool IsSendFailedText(const std::string& text) {
    const std::string prefix = kSendFailedPrefix, suffix = kSendFailedSuffix;
    if (text.size() <= prefix.size() + suffix.size() || !StartsWith(text, prefix)) return false;
    if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    std::string number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    std::size_t at = number[0] == '-' ? 1 : 0;
    if (at == number.size()) return false;
    for (; at < number.size(); ++at)
        if (number[at] < '0' || number[at] > '9') return false;
    return true;
}

inline std::size_t CountTextsWithPrefix(const std::string& prefix) {
    std::size_t count = 0;
    for (const std::string& text : krntest::Texts()) count += StartsWith(text, prefix) ? 1 : 0;
    return count;
}

inline std::vector<std::string> TextsWithPrefix(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& text : krntest::Texts())
        if (StartsWith(text, prefix)) found.push_back(text);
    return found;
}

inline std::string EventText(std::int32_t type) { return kEventPrefix + std::to_string(type); }

// A loopback address where nothing listens on port 8000: connects are
// refused at once, so every send of the loop fails.
inline std::string UnusedLoopbackAddress() {
    krntest::TestServer probe;
    if (!probe.StartOnOwnLoopback()) return "";
    std::string address = probe.Address();
    probe.Stop();
    return address;
}

// Whether the library's copy of the state is `state`, as the host sees it:
// the three pose records whole (origin 0) and the headset's status.
inline bool ActiveSnapshotIs(const SimulatorState& state) {
    PoseRecord poses[3];
    std::memset(poses, 0, sizeof poses);
    KRN_GetSyncPose_S(state.poses[0].originModel, poses, 3);
    return krntest::SameBytes(poses, state.poses, sizeof poses) &&
           KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET) == state.headset.connected &&
           KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET) == state.headset.degreeOfFreedom;
}

// Every query answers with its zero value: no session is active.
inline bool QueriesAnswerZero() {
    EventRecord record;
    return KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET) == 0 && KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET) == 0 &&
           KRN_PollEventQueue_S(&record) == 0;
}

inline std::vector<EventRecord> DrainEvents() {
    std::vector<EventRecord> events;
    EventRecord record;
    while (KRN_PollEventQueue_S(&record) != 0) events.push_back(record);
    return events;
}

// Replies served in order, one per exchange, then `after` for good: lets a
// test decide what the next replies are at the moment it chooses.
class ReplyQueue {
public:
    explicit ReplyQueue(const SimulatorState& after) : after_(after) {}
    void Push(const SimulatorState& state) {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(state);
    }
    void SetAfter(const SimulatorState& state) {
        std::lock_guard<std::mutex> guard(mutex_);
        after_ = state;
    }
    SimulatorState Next() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.empty()) return after_;
        SimulatorState state = queue_.front();
        queue_.pop_front();
        return state;
    }
    bool Empty() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.empty();
    }
    void ServeFrom(krntest::TestServer& server) {
        server.SetReplyMaker([this](const SyncRequest&, std::uint64_t) { return Next(); });
    }

private:
    mutable std::mutex mutex_;
    std::deque<SimulatorState> queue_;
    SimulatorState after_;
};

// Whether the server sees no new connections once things have settled. A
// loop left running connects every few milliseconds; but the one connection
// that the system had already completed when the loop ended may still be
// accepted late, so the count is taken after a first quiet spell.
inline bool NoFurtherConnections(const krntest::TestServer& server) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    std::uint64_t settled = server.Connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    return server.Connections() == settled;
}

inline long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sessiontest
