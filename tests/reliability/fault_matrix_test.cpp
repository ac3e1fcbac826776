// The library against each way a device-side server can misbehave: it keeps
// cycling, its state is only ever replaced by a whole reply, each whole reply
// that flags an event queues it exactly once, and shut-down still ends the
// loop promptly.
#include "stamped.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

namespace {

using krntest::Action;
using krntest::Fault;
using reltest::Plan;
using reltest::Step;

enum class Situation {
    Exchanges,      // the server answers every exchange by the row's plan
    ServerStopped,  // nothing listens: every connect is refused
    Hang,           // the server takes the request and never answers
};

struct FaultCase {
    const char* name;
    Situation situation;
    Plan plan;             // Situation::Exchanges: the server's plan during the fault
    std::uint64_t count;   // fault exchanges (or refused cycles) to sit through
    bool shutDownInFault;  // end the session while the fault lasts
};

Step Whole(bool event = true) { return Step{{Fault::None, 0, 0}, event}; }

Plan Always(Action action) {
    return [action](std::uint64_t) { return Step{action, true}; };
}

// Good and bad exchanges in turn, the bad ones going round every fault.
Step Alternate(std::uint64_t exchange) {
    static const Action kBad[] = {{Fault::Reset, 0, 0},       {Fault::CloseEarly, 0, 0},   {Fault::CloseEarly, 1, 0},
                                  {Fault::CloseEarly, 24, 0}, {Fault::CloseEarly, 727, 0}, {Fault::Pieces, 7, 1}};
    if (exchange % 2 == 0) return Whole();
    return Step{kBad[(exchange / 2) % (sizeof kBad / sizeof kBad[0])], true};
}

const FaultCase kCases[] = {
    {"RefusedWhileStopped", Situation::ServerStopped, nullptr, 20, true},
    {"StopAndComeBack", Situation::ServerStopped, nullptr, 20, false},
    {"Reset", Situation::Exchanges, Always({Fault::Reset, 0, 0}), 12, false},
    {"CloseWithNoBytes", Situation::Exchanges, Always({Fault::CloseEarly, 0, 0}), 20, false},
    {"CloseAfter1Byte", Situation::Exchanges, Always({Fault::CloseEarly, 1, 0}), 20, false},
    {"CloseAfter24Bytes", Situation::Exchanges, Always({Fault::CloseEarly, 24, 0}), 20, false},
    {"CloseAfter727Bytes", Situation::Exchanges, Always({Fault::CloseEarly, 727, 0}), 20, false},
    {"OneBytePiecesWithDelays", Situation::Exchanges, Always({Fault::Pieces, 1, 1}), 3, false},
    {"HangUntilShutDown", Situation::Hang, Always({Fault::Hang, 0, 0}), 1, true},
    {"AlternatingGoodAndBad", Situation::Exchanges, Alternate, 48, false},
};

// The first fault a background thread found, if any.
class FirstError {
public:
    void Set(const std::string& error) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (error_.empty()) error_ = error;
    }
    std::string Get() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return error_;
    }
    bool Empty() const { return Get().empty(); }

private:
    mutable std::mutex mutex_;
    std::string error_;
};

void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

class FaultMatrix : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, KeepsCyclingAppliesOnlyWholeRepliesAndShutsDown) {
    const FaultCase& row = GetParam();
    reltest::CountTexts();
    reltest::TextTally& tally = reltest::Tally();
    reltest::StampedServer server;
    ASSERT_TRUE(server.Start());
    server.SetPlan([](std::uint64_t) { return Whole(); });

    // No second try: a 4 from a server that answers is a fault.
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    FirstError error;
    std::atomic<std::uint32_t> seen{0};
    reltest::Runner checker([&](const std::atomic<bool>& stop) {
        reltest::StampChecker check(server);
        std::string problem;
        while (!stop && error.Empty()) {
            if (!check.Round(&problem)) error.Set("query: " + problem);
            seen.store(check.LastSeen());
        }
    });
    reltest::Runner poller([&](const std::atomic<bool>& stop) {
        std::string problem;
        EventRecord record;
        while (!stop && error.Empty()) {
            if (KRN_PollEventQueue_S(&record) && !server.TakeEvent(record, &problem)) error.Set("poll: " + problem);
        }
    });
    auto appliedBeyond = [&](std::uint32_t stamp) {
        return krntest::WaitUntil([&] { return seen.load() > stamp || !error.Empty(); }, reltest::kWaitMs) &&
               error.Empty();
    };

    // A few good replies first, so that there is a state to tear.
    ASSERT_TRUE(appliedBeyond(3)) << error.Get();

    // The fault.
    std::uint64_t faultsBefore = server.FaultExchanges();
    std::uint64_t wholeBefore = server.WholeReplies();
    std::uint64_t faultFrom = server.Exchanges();
    switch (row.situation) {
        case Situation::ServerStopped: {
            server.Stop();
            std::uint64_t refused = tally.sendFailed.load();
            EXPECT_TRUE(reltest::WaitForCount(tally.sendFailed, refused + row.count, reltest::kWaitMs))
                << "the loop stopped cycling while nothing listened";
            break;
        }
        case Situation::Hang:
            server.SetPlan(row.plan);
            EXPECT_TRUE(server.Raw().WaitForHang(reltest::kWaitMs));
            break;
        case Situation::Exchanges: {
            faultFrom = server.Exchanges();
            server.SetPlan(row.plan);
            // One exchange past the last fault: the library has finished
            // with every fault exchange.
            EXPECT_TRUE(
                krntest::WaitUntil([&] { return server.Exchanges() > faultFrom + row.count; }, reltest::kWaitMs))
                << "the loop stopped cycling under the fault";
            break;
        }
    }
    std::uint32_t lastBeforeRecovery = server.LastStamp();

    if (!row.shutDownInFault) {
        if (row.situation == Situation::ServerStopped) {
            ASSERT_TRUE(server.Restart());
        }
        server.SetPlan([](std::uint64_t) { return Whole(); });
        EXPECT_TRUE(appliedBeyond(lastBeforeRecovery + 2)) << "no good reply applied after the fault; " << error.Get();
        // Quiet: no more events, and one exchange past the last that had
        // one, so that every event owed is in the queue.
        server.SetPlan([](std::uint64_t) { return Whole(false); });
        std::uint64_t begun = server.Exchanges();
        EXPECT_TRUE(krntest::WaitUntil([&] { return server.Exchanges() > begun + 1; }, reltest::kWaitMs));
    }
    // While the fault lasts nothing is applied, so every event owed is queued.
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.EventsOutstanding() == 0 || !error.Empty(); }, reltest::kWaitMs))
        << server.EventsOutstanding() << " events of whole replies never came out";
    checker.Stop();
    poller.Stop();

    long quitMs = reltest::QuitAndWait();
    EXPECT_GE(quitMs, 0) << "no \"receive thread Quit!\" after shut-down";
    EXPECT_LT(quitMs, 10000) << "shut-down took long to end the loop";
    server.Stop();

    EXPECT_EQ(error.Get(), "");
    EXPECT_EQ(server.EventsOutstanding(), 0u);
    EXPECT_EQ(server.EventsTaken(), server.EventsSentWhole());
    EXPECT_EQ(tally.newEvent.load(), server.EventsTaken()) << "event texts and queued events differ";
    EXPECT_EQ(tally.eventTextOutOfOrder.load(), 0u);
    if (row.situation == Situation::Exchanges) {
        // The plan may have served an exchange or two more than waited for.
        std::uint64_t planned = 0;
        for (std::uint64_t e = faultFrom; e < faultFrom + row.count; ++e) {
            if (!reltest::IsWholeFault(row.plan(e).action.fault)) ++planned;
        }
        EXPECT_GE(server.FaultExchanges() - faultsBefore, planned);
        EXPECT_GE(server.WholeReplies() - wholeBefore, row.count - planned);
    }
    std::printf(
        "%s: %llu exchanges, %llu whole replies, %llu faults, %llu refused, %llu events queued once each, "
        "shut-down ended the loop in %ld ms\n",
        row.name, static_cast<unsigned long long>(server.Exchanges()),
        static_cast<unsigned long long>(server.WholeReplies()),
        static_cast<unsigned long long>(server.FaultExchanges()),
        static_cast<unsigned long long>(tally.sendFailed.load()), static_cast<unsigned long long>(server.EventsTaken()),
        quitMs);
}

INSTANTIATE_TEST_SUITE_P(Server, FaultMatrix, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
