// A long run under load: eight host threads query and one polls at full
// speed while the server flaps and misbehaves. No event may be lost,
// duplicated or reordered, no state torn or stale, nothing may stall, and
// memory must stay flat. KRN_SOAK_SECONDS sets the length (20 s by default).
#include "process_probe.h"
#include "stamped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using krntest::Action;
using krntest::Fault;
using reltest::Step;

constexpr int kQueryThreads = 8;
constexpr unsigned kFlapPeriodMs = 700;  // the server goes away once in each
constexpr unsigned kDownMs = 80;         // for this long
// Memory may settle after warm-up; a leak of a few hundred bytes a cycle
// would pass this within a minute or two.
constexpr std::uint64_t kMemorySlackBytes = 2u << 20;

// Whether exchange e is whole, and what its fault is otherwise: a fixed
// function of e, so that whether a stamp was whole needs no log.
Action SoakAction(std::uint64_t e) {
    switch (e % 40) {
        case 7: return {Fault::Reset, 0, 0};
        case 14: return {Fault::CloseEarly, 0, 0};
        case 21: return {Fault::CloseEarly, 1, 0};
        case 28: return {Fault::CloseEarly, 24, 0};
        case 35: return {Fault::CloseEarly, 727, 0};
        default: break;
    }
    if (e % 200 == 101) return {Fault::Pieces, 16, 1};
    if (e % 400 == 250) return {Fault::Hang, 0, 0};  // the flapper lets it go
    return {Fault::None, 0, 0};
}

struct Errors {
    void Add(const std::string& error) {
        std::lock_guard<std::mutex> guard(mutex);
        if (list.size() < 10) list.push_back(error);
        ++count;
    }
    std::string Text() {
        std::lock_guard<std::mutex> guard(mutex);
        std::string text;
        for (const std::string& error : list) text += error + "\n";
        return text;
    }
    std::mutex mutex;
    std::vector<std::string> list;
    std::atomic<std::uint64_t> count{0};
};

TEST(Soak, EightQueryThreadsAndAPollerAgainstAFlappingServer) {
    const std::uint64_t seconds = std::max<std::uint64_t>(3, reltest::EnvCount("KRN_SOAK_SECONDS", 20));
    reltest::CountTexts();
    reltest::TextTally& tally = reltest::Tally();

    // Events in every third reply until the run winds down.
    std::atomic<std::uint64_t> eventsUntil{~std::uint64_t{0}};
    reltest::StampedServer server([&eventsUntil](std::uint64_t e) {
        return Step{SoakAction(e), e % 3 == 0 && e < eventsUntil.load()};
    });
    ASSERT_TRUE(server.Start());
    // No second try: a 4 from a server that answers is a fault.
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    Errors errors;
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<std::uint64_t> polls{0};
    std::vector<std::unique_ptr<reltest::Runner>> threads;
    for (int t = 0; t < kQueryThreads; ++t) {
        threads.emplace_back(new reltest::Runner([&](const std::atomic<bool>& stop) {
            reltest::StampChecker check(server);
            std::string problem;
            while (!stop) {
                if (!check.Round(&problem)) {
                    errors.Add("query: " + problem);
                    check = reltest::StampChecker(server);  // go on from a fresh view
                }
                ++rounds;
            }
        }));
    }
    threads.emplace_back(new reltest::Runner([&](const std::atomic<bool>& stop) {
        std::string problem;
        EventRecord record;
        while (!stop) {
            if (KRN_PollEventQueue_S(&record) && !server.TakeEvent(record, &problem)) errors.Add("poll: " + problem);
            ++polls;
        }
    }));

    // The server flaps: gone for a moment in every period, and any hang
    // let go every few cycles.
    std::atomic<std::uint64_t> restarts{0};
    std::atomic<bool> restartFailed{false};
    reltest::Runner flapper([&](const std::atomic<bool>& stop) {
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlapPeriodMs);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            server.Raw().ReleaseHangs();
            if (std::chrono::steady_clock::now() < next) continue;
            server.Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(kDownMs));
            if (!server.Restart()) restartFailed = true;
            ++restarts;
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlapPeriodMs);
        }
    });

    // Run, watching that everyone makes progress and sampling memory.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    const auto warm = start + std::chrono::milliseconds(seconds * 300);  // 30% in
    std::uint64_t memoryWarm = 0, memoryPeak = 0, memoryLast = 0;
    std::uint64_t lastRounds = 0, lastPolls = 0, lastExchanges = 0;
    auto lastProgress = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        memoryLast = reltest::MemoryBytes();
        if (memoryWarm == 0 && Clock::now() >= warm) memoryWarm = memoryLast;
        if (memoryWarm != 0) memoryPeak = std::max(memoryPeak, memoryLast);
        std::uint64_t r = rounds.load(), p = polls.load(), x = server.Exchanges();
        if (r > lastRounds && p > lastPolls && x > lastExchanges) {
            lastProgress = Clock::now();
            lastRounds = r;
            lastPolls = p;
            lastExchanges = x;
        } else if (Clock::now() - lastProgress > std::chrono::seconds(30)) {
            // A deadlock would hang the test until ctest kills it; say what
            // stopped instead.
            std::fprintf(stderr, "stalled: rounds %llu->%llu polls %llu->%llu exchanges %llu->%llu\n",
                         static_cast<unsigned long long>(lastRounds), static_cast<unsigned long long>(r),
                         static_cast<unsigned long long>(lastPolls), static_cast<unsigned long long>(p),
                         static_cast<unsigned long long>(lastExchanges), static_cast<unsigned long long>(x));
            std::fflush(stderr);
            std::abort();
        }
    }
    flapper.Stop();
    EXPECT_FALSE(restartFailed.load());

    // Wind down exactly: no events from the next exchange on, then one
    // exchange past any that may still carry one, so that every event of a
    // whole reply is in the queue; the poller then empties it.
    std::uint64_t cutoff = server.Exchanges();
    eventsUntil = cutoff;
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.Exchanges() >= cutoff + 2; }, reltest::kWaitMs));
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.EventsOutstanding() == 0; }, reltest::kWaitMs))
        << server.EventsOutstanding() << " events of whole replies never came out";
    std::uint64_t failuresBeforeQuit = server.WholeSendFailures();
    for (auto& thread : threads) thread->Stop();

    long quitMs = reltest::QuitAndWait();
    EXPECT_GE(quitMs, 0) << "no \"receive thread Quit!\" after shut-down";
    server.Stop();

    EXPECT_EQ(errors.count.load(), 0u) << errors.Text();
    EXPECT_EQ(failuresBeforeQuit, 0u) << "whole replies the server could not send";
    EXPECT_EQ(server.EventsOutstanding(), 0u);
    EXPECT_EQ(server.EventsTaken(), server.EventsSentWhole());
    EXPECT_EQ(tally.newEvent.load(), server.EventsTaken());
    EXPECT_EQ(tally.eventTextOutOfOrder.load(), 0u);
    EXPECT_GT(server.EventsTaken(), 0u);
    EXPECT_GT(restarts.load(), 0u);
    EXPECT_GT(server.FaultExchanges(), 0u);
    ASSERT_NE(memoryWarm, 0u);
#ifndef KRN_SANITIZED_BUILD
    EXPECT_LE(memoryLast, memoryWarm + kMemorySlackBytes)
        << "memory grew from " << memoryWarm << " to " << memoryLast << " bytes after warm-up";
#endif

    std::printf(
        "soak %llus: %llu exchanges (%llu whole replies, %llu faults, %llu refused cycles over %llu server "
        "restarts), %llu events sent whole and polled once each in order, %llu query rounds, "
        "memory after warm-up %llu -> %llu bytes (peak %llu), shut-down %ld ms\n",
        static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(server.Exchanges()),
        static_cast<unsigned long long>(server.WholeReplies()),
        static_cast<unsigned long long>(server.FaultExchanges()),
        static_cast<unsigned long long>(tally.sendFailed.load()), static_cast<unsigned long long>(restarts.load()),
        static_cast<unsigned long long>(server.EventsTaken()), static_cast<unsigned long long>(rounds.load()),
        static_cast<unsigned long long>(memoryWarm), static_cast<unsigned long long>(memoryLast),
        static_cast<unsigned long long>(memoryPeak), quitMs);
}

}  // namespace
