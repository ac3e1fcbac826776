// A live session against the test server, with replies the test chooses one
// exchange at a time, for the tests of the host queries.
#pragma once

#include "Korrin_Simulator.h"
#include "states.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace querytest {

// Generous: a loaded 2-core machine running eight Wine processes at once.
constexpr int kWaitMs = 30000;

// The replies the server gives: states queued by the test go out once each,
// in order, one per exchange; whenever none is queued the base state repeats.
class ReplyFeed {
public:
    void SetBase(const SimulatorState& state) {
        std::lock_guard<std::mutex> guard(mutex_);
        base_ = state;
    }

    void Queue(const std::vector<SimulatorState>& states) {
        std::lock_guard<std::mutex> guard(mutex_);
        queued_.insert(queued_.end(), states.begin(), states.end());
    }

    SimulatorState Next(std::uint64_t exchange) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queued_.empty()) return base_;
        SimulatorState state = queued_.front();
        queued_.pop_front();
        lastQueuedExchange_ = exchange;
        return state;
    }

    // True once every queued state has gone out; *exchange is the index of
    // the exchange that took the last one.
    bool Drained(std::uint64_t* exchange) const {
        std::lock_guard<std::mutex> guard(mutex_);
        *exchange = lastQueuedExchange_;
        return queued_.empty();
    }

private:
    mutable std::mutex mutex_;
    SimulatorState base_{};
    std::deque<SimulatorState> queued_;
    std::uint64_t lastQueuedExchange_ = 0;
};

class LiveSession : public testing::Test {
protected:
    void SetUp() override {
        krntest::CaptureTexts();
        ASSERT_TRUE(server.StartOnOwnLoopback());
        server.SetReplyMaker([this](const SyncRequest&, std::uint64_t exchange) { return feed.Next(exchange); });
    }

    void TearDown() override {
        End();
        server.Stop();
    }

    // Starts a session whose replies are `base` until the test says otherwise.
    // The server is ready, so anything but 0 (a 4 included) is a fault.
    bool Begin(const SimulatorState& base) {
        feed.SetBase(base);
        std::int32_t result = KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str());
        if (result != KRN_INIT_OK) {
            ADD_FAILURE() << "KRN_Init_S returned " << result << " against a ready server";
            return false;
        }
        active_ = true;
        return true;
    }

    // Ends the session and waits until its loop has ended, so that nothing
    // the loop does can land after this returns.
    void End() {
        if (!active_) return;
        active_ = false;
        std::size_t quits = krntest::CountText("receive thread Quit!");
        KRN_Quit_S();
        EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", kWaitMs, quits + 1));
    }

    // Sends each state in one reply of its own, in order, and returns once
    // the library has applied the last of them.
    bool Send(const std::vector<SimulatorState>& states) {
        feed.Queue(states);
        std::uint64_t exchange = 0;
        if (!krntest::WaitUntil([&] { return feed.Drained(&exchange); }, kWaitMs)) {
            ADD_FAILURE() << "the queued replies did not go out";
            return false;
        }
        // The loop sends its next request only after it has applied the
        // reply of the one before.
        if (!krntest::WaitUntil([&] { return server.Exchanges() >= exchange + 2; }, kWaitMs)) {
            ADD_FAILURE() << "the library did not come back after reply " << exchange;
            return false;
        }
        return true;
    }

    // Makes `state` the reply from now on; returns once it has been applied.
    bool Apply(const SimulatorState& state) {
        feed.SetBase(state);
        return Send({state});
    }

    krntest::TestServer server;
    ReplyFeed feed;

private:
    bool active_ = false;
};

// The texts delivered so far that equal one of `wanted`.
inline std::vector<std::string> TextsAmong(const std::vector<std::string>& wanted) {
    std::vector<std::string> found;
    for (const std::string& text : krntest::Texts()) {
        for (const std::string& w : wanted) {
            if (text == w) found.push_back(text);
        }
    }
    return found;
}

inline std::uint32_t Bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float FromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <typename T>
void Fill(T* records, std::size_t count, unsigned char byte) {
    std::memset(static_cast<void*>(records), byte, count * sizeof(T));
}

template <typename T>
bool AllBytes(const T& record, unsigned char byte) {
    const auto* at = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        if (at[i] != byte) return false;
    }
    return true;
}

}  // namespace querytest
