// The benchmarks: the sync cycle, the queries, start-up and shut-down, each
// measured in this one process against the same in-process device server and
// held against its baseline or its limit measured in the same run.
//
//   krn_bench [--quick | --smoke] [--only 1,2,...]
//
// Prints one tab-separated ROW line per figure on stdout (scripts/bench.sh
// turns them into a table) and readable progress on stderr. A timing never
// makes it fail: it exits 0 unless the server could not be set up.
#include "Korrin_Simulator.h"
#include "baseline_ops.h"
#include "bench_os.h"
#include "device_server.h"
#include "harness.h"
#include "netio.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

// ThreadSanitizer counts closing a descriptor as a write to it. Shut-down
// closes the socket the receive thread is blocked on, on purpose (that is
// what wakes it), as the shut-down figure makes it do thirty times; only
// reports that involve that close are silenced, and only under the sanitizer.
extern "C" const char* __tsan_default_suppressions() { return "race:krn::SocketClose\n"; }

namespace {

// ---- run length -----------------------------------------------------------

struct Plan {
    double cycleSeconds = 12;      // figures 1 and 6
    double freshnessSeconds = 10;  // figure 5
    double contentionSeconds = 3;  // figure 2, per thread count and side
    int queryRounds = 41;          // figure 2, uncontended
    int startUps = 100;            // figure 3
    int shutDowns = 30;            // figure 4
    double warmUpSeconds = 0.5;
};

Plan QuickPlan() {
    Plan plan;
    plan.cycleSeconds = 3;
    plan.freshnessSeconds = 2;
    plan.contentionSeconds = 1;
    plan.queryRounds = 15;
    plan.shutDowns = 10;
    plan.warmUpSeconds = 0.3;
    return plan;
}

// For sanitizer builds: every path once, no meaningful figure.
Plan SmokePlan() {
    Plan plan;
    plan.cycleSeconds = 0.5;
    plan.freshnessSeconds = 0.3;
    plan.contentionSeconds = 0.2;
    plan.queryRounds = 3;
    plan.startUps = 5;
    plan.shutDowns = 3;
    plan.warmUpSeconds = 0.1;
    return plan;
}

// Which build this is, from the build system: "windows" runs under Wine here.
const char* kOs = KRN_BENCH_BUILD;

bool UnderWine() { return std::string(kOs) == "windows"; }

void Info(const std::string& key, const std::string& value) {
    std::printf("INFO\t%s\t%s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
    Say("  " + key + ": " + value);
}

void SleepSeconds(double seconds) {
    std::uint64_t end = Now() + static_cast<std::uint64_t>(seconds * 1e9);
    while (Now() < end) netio::SleepMilliseconds(10);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    std::uint64_t end = Now() + static_cast<std::uint64_t>(timeoutMs) * 1000000u;
    while (!condition()) {
        if (Now() > end) return false;
        netio::SleepMilliseconds(1);
    }
    return true;
}

// ---- the library's texts --------------------------------------------------

std::atomic<std::uint64_t> quitTexts{0};
std::atomic<std::uint64_t> lastQuitTextAt{0};
std::atomic<std::uint64_t> sendFailedTexts{0};
std::atomic<std::uintptr_t> receiveThreadClock{0};

// Runs on whichever thread delivers the text; allocates nothing, so that it
// doesn't show in the receive thread's count.
void OnText(const char* text) {
    if (std::strcmp(text, "receive thread Quit!") == 0) {
        lastQuitTextAt.store(Now());
        ++quitTexts;
    } else if (std::strncmp(text, "new event happen!", 17) == 0) {
        // The event text comes from the receive thread itself: the one
        // chance to get hold of its CPU clock.
        if (receiveThreadClock.load() == 0) receiveThreadClock.store(CaptureThreadCpuClock());
    } else if (std::strncmp(text, "send failed", 11) == 0) {
        ++sendFailedTexts;
    }
}

// Ends the session and waits until its loop has said it has ended.
void QuitAndWait() {
    std::uint64_t before = quitTexts.load();
    KRN_Quit_S();
    WaitFor([&] { return quitTexts.load() > before; }, 3000);
}

// The sequence number of the reply the library holds now.
std::uint32_t AppliedSequence() {
    PoseRecord poses[3]{};
    KRN_GetSyncPose_S(0, poses, 3);
    return SequenceOf(poses[0]);
}

std::vector<double> Intervals(const std::vector<std::uint64_t>& times) {
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i) out.push_back(static_cast<double>(times[i] - times[i - 1]));
    return out;
}

Samples ToSamples(const std::vector<double>& values) {
    Samples samples;
    samples.Reserve(values.size());
    for (double value : values) samples.Add(value);
    return samples;
}

// What every figure is held against: the fixed pauses as this machine sleeps
// them, and one bare exchange with this server.
struct Basics {
    double sleep5 = 0;    // median of SleepMilliseconds(5), ns
    double sleep6 = 0;    // median of SleepMilliseconds(6), ns
    double exchange = 0;  // median bare exchange, ns
    double threadStart = 0;  // median time for a new thread to run, ns
    double Cycle() const { return sleep6 + exchange; }
};

Basics MeasureBasics(const DeviceServer& server) {
    Basics basics;
    Samples five, six, exchanges;
    for (int i = 0; i < 21; ++i) {
        std::uint64_t begin = Now();
        netio::SleepMilliseconds(5);
        five.Add(static_cast<double>(Now() - begin));
        begin = Now();
        netio::SleepMilliseconds(6);
        six.Add(static_cast<double>(Now() - begin));
    }
    for (int i = 0; i < 51; ++i) {
        double exchange = BareClient::OneExchange(server.Address());
        if (exchange >= 0) exchanges.Add(exchange);
    }
    Samples threadStarts;
    for (int i = 0; i < 21; ++i) {
        std::atomic<std::uint64_t> ranAt{0};
        std::uint64_t begin = Now();
        std::thread([&] { ranAt.store(Now()); }).join();
        threadStarts.Add(static_cast<double>(ranAt.load() - begin));
    }
    basics.threadStart = threadStarts.Median();
    Info("thread start to first instruction (median of 21)", Ms(basics.threadStart));
    basics.sleep5 = five.Median();
    basics.sleep6 = six.Median();
    basics.exchange = exchanges.Median();
    Info("5 ms sleep (median of 21)", Ms(basics.sleep5));
    Info("6 ms sleep (median of 21)", Ms(basics.sleep6));
    Info("bare exchange: connect, send 24, receive 728 (median of 51)", Ms(basics.exchange));
    return basics;
}

bool StartSession(const DeviceServer& server) {
    int rc = KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str());
    if (rc != KRN_INIT_OK) {
        Say("KRN_Init_S returned " + std::to_string(rc) + " against " + server.Address());
        return false;
    }
    return true;
}

void Missing(int figure, const std::string& name, const std::string& why) {
    Row row;
    row.figure = figure;
    row.name = name;
    row.value = "not measured";
    row.reference = "-";
    row.goal = "-";
    row.met = "-";
    row.note = why;
    Emit(row);
}

// ---- 1 and 6: cycle rate, intervals, cost per cycle -----------------------

struct CycleResult {
    double libraryIntervalP50 = 0;
};

CycleResult FigureCycle(DeviceServer& server, const Plan& plan, const Basics& basics, bool countAllocations,
                        const std::string& scope) {
    CycleResult result;
    // Get hold of the receive thread's CPU clock through its event text,
    // then empty the queue: the one allocation the loop makes is behind us.
    server.FlagEventOnNextReply();
    bool haveClock = WaitFor([] { return receiveThreadClock.load() != 0; }, 3000);
    EventRecord record;
    while (KRN_PollEventQueue_S(&record) != 0) {
    }

    BareClient client(server.Address());
    client.Start();
    SleepSeconds(plan.warmUpSeconds);

    std::uintptr_t libraryClock = receiveThreadClock.load();
    std::uint32_t sequence0 = AppliedSequence();
    std::uint64_t base0 = client.Replies();
    std::uint64_t libraryAllocations0 = Allocations(Role::Library);
    std::uint64_t baseAllocations0 = Allocations(Role::Baseline);
    std::uint64_t libraryCpu0 = haveClock ? ThreadCpuNanoseconds(libraryClock) : 0;
    std::uint64_t baseCpu0 = ThreadCpuNanoseconds(client.CpuClock());
    server.LibrarySends().Start();
    server.BaselineSends().Start();
    std::uint64_t t0 = Now();

    SleepSeconds(plan.cycleSeconds);

    std::uint32_t sequence1 = AppliedSequence();
    std::uint64_t base1 = client.Replies();
    std::uint64_t t1 = Now();
    std::uint64_t libraryAllocations1 = Allocations(Role::Library);
    std::uint64_t baseAllocations1 = Allocations(Role::Baseline);
    std::uint64_t libraryCpu1 = haveClock ? ThreadCpuNanoseconds(libraryClock) : 0;
    std::uint64_t baseCpu1 = ThreadCpuNanoseconds(client.CpuClock());
    server.LibrarySends().Stop();
    server.BaselineSends().Stop();
    client.Stop();

    double seconds = static_cast<double>(t1 - t0) / 1e9;
    double applied = static_cast<double>(sequence1 - sequence0);
    double baseReplies = static_cast<double>(base1 - base0);
    double libraryRate = applied / seconds;
    double baseRate = baseReplies / seconds;

    Row rate;
    rate.figure = 1;
    rate.name = "cycle rate (replies applied/s, " + Fixed(seconds, 1) + " s)";
    rate.value = Fixed(libraryRate, 2) + "/s";
    rate.reference = "bare client " + Fixed(baseRate, 2) + "/s";
    rate.ratio = baseRate > 0 ? libraryRate / baseRate : -1;
    rate.goal = ">= 0.99 of baseline";
    rate.met = YesNo(rate.ratio >= 0.99);
    rate.note = Fixed(applied, 0) + " vs " + Fixed(baseReplies, 0) + " replies; bare client failures " +
                std::to_string(client.Failures()) + ", library send failures " +
                std::to_string(sendFailedTexts.load());
    Emit(rate);

    Samples library = ToSamples(Intervals(server.LibrarySends().Values()));
    Samples base = ToSamples(Intervals(server.BaselineSends().Values()));
    result.libraryIntervalP50 = library.Median();
    struct {
        const char* name;
        double p;
    } points[] = {{"p50", 50}, {"p99", 99}, {"max", 100}};
    for (const auto& point : points) {
        Row row;
        row.figure = 1;
        row.name = std::string("interval between applied replies, ") + point.name;
        double value = library.Percentile(point.p);
        double reference = base.Percentile(point.p);
        row.value = Ms(value);
        row.reference = "bare client " + Ms(reference);
        row.ratio = reference > 0 ? value / reference : -1;
        if (point.p == 50) {
            // The pause is 6 ms plus the exchange, as in the bare client, not
            // a coarse timer tick (15.6 ms on Windows).
            row.goal = "6 ms + exchange: <= 1.01x baseline";
            row.met = YesNo(row.ratio > 0 && row.ratio <= 1.01);
        } else {
            row.goal = "-";
            row.met = "-";
        }
        if (point.p == 50) {
            row.note = std::to_string(library.Count()) + " intervals; 6 ms sleep + bare exchange = " +
                       Ms(basics.Cycle());
        }
        Emit(row);
    }

    Row allocations;
    allocations.figure = 6;
    allocations.name = "heap allocations per cycle, receive thread";
    if (countAllocations) {
        std::uint64_t count = libraryAllocations1 - libraryAllocations0;
        std::uint64_t baseCount = baseAllocations1 - baseAllocations0;
        auto perCycle = [](std::uint64_t calls, double cycles) {
            return calls == 0 ? std::string("0") : Fixed(cycles > 0 ? static_cast<double>(calls) / cycles : 0, 4);
        };
        allocations.value = perCycle(count, applied);
        allocations.reference = "bare client " + perCycle(baseCount, baseReplies);
        allocations.goal = "0 (counted)";
        allocations.met = YesNo(count == 0);
        allocations.note = std::to_string(count) + " calls in " + Fixed(applied, 0) + " cycles; counted: " + scope;
    } else {
        allocations.value = "not counted";
        allocations.reference = "-";
        allocations.goal = "0 (counted)";
        allocations.met = "-";
        allocations.note = scope;
    }
    Emit(allocations);

    Row cpu;
    cpu.figure = 6;
    cpu.name = "CPU time per cycle, receive thread";
    if (haveClock && applied > 0 && baseReplies > 0) {
        double libraryPerCycle = static_cast<double>(libraryCpu1 - libraryCpu0) / applied;
        double basePerCycle = static_cast<double>(baseCpu1 - baseCpu0) / baseReplies;
        cpu.value = Us(libraryPerCycle, 1);
        cpu.reference = "bare client " + Us(basePerCycle, 1);
        cpu.ratio = basePerCycle > 0 ? libraryPerCycle / basePerCycle : -1;
        cpu.goal = "-";
        cpu.met = "-";
        double resolution = ThreadCpuResolutionNs();
        cpu.note = "thread CPU clock counts in steps of " + Ns(resolution, 0) + " (" +
                   Fixed(resolution / (static_cast<double>(libraryCpu1 - libraryCpu0) + 1) * 100, 1) +
                   "% of the total measured)";
    } else {
        cpu.value = "not measured";
        cpu.reference = "-";
        cpu.goal = "-";
        cpu.met = "-";
        cpu.note = "the receive thread's clock was not captured";
    }
    Emit(cpu);
    return result;
}

// ---- 5: freshness ---------------------------------------------------------

void FigureFreshness(DeviceServer& server, const Plan& plan) {
    BareClient client(server.Address());
    client.Start();
    SleepSeconds(plan.warmUpSeconds);
    server.LibrarySends().Start();

    // Reads densely, a random 0-20 us apart, so that the samples cover every
    // cycle evenly: the age then follows from the cycles themselves, and its
    // median is half the mean cycle plus the delivery, with little sampling
    // noise. The lock is held for well under a microsecond of those 10 us.
    // Kept whole: a histogram's 3% buckets would be 65 us wide here.
    Samples libraryAge, baseAge;
    libraryAge.Reserve(static_cast<std::size_t>(plan.freshnessSeconds * 150000));
    baseAge.Reserve(static_cast<std::size_t>(plan.freshnessSeconds * 150000));
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap(0, 20000);
    std::uint64_t end = Now() + static_cast<std::uint64_t>(plan.freshnessSeconds * 1e9);
    PoseRecord pose{};
    Samples libraryDelivery, baseDelivery;
    libraryDelivery.Reserve(static_cast<std::size_t>(plan.freshnessSeconds * 300));
    baseDelivery.Reserve(static_cast<std::size_t>(plan.freshnessSeconds * 300));
    std::uint64_t lastSent = 0, lastBaseSent = 0;
    for (std::uint64_t now = Now(); now < end; now = Now()) {
        KRN_GetSyncPose_S(0, &pose, 1);
        std::uint64_t readAt = Now();
        std::uint64_t sent = SendTimeOf(pose);
        std::uint64_t baseSent = client.LatestSendTime();
        if (sent != 0 && sent <= readAt) {
            libraryAge.Add(static_cast<double>(readAt - sent));
            // The first read that sees a reply: how long it took to arrive.
            if (sent != lastSent) libraryDelivery.Add(static_cast<double>(readAt - sent));
            lastSent = sent;
        }
        if (baseSent != 0 && baseSent <= readAt) {
            baseAge.Add(static_cast<double>(readAt - baseSent));
            if (baseSent != lastBaseSent) baseDelivery.Add(static_cast<double>(readAt - baseSent));
            lastBaseSent = baseSent;
        }
        std::uint64_t until = readAt + static_cast<std::uint64_t>(gap(random));
        while (Now() < until) {
        }
    }
    server.LibrarySends().Stop();
    client.Stop();

    // The mean cycle, not the median: a reader meets the long cycles for
    // longer, so the mean is what its ages are measured against.
    Samples intervals = ToSamples(Intervals(server.LibrarySends().Values()));
    double cycle = intervals.Mean();
    // The wire's share of the age, as the bare client's replies show it to
    // the same reader: server send to the first read that sees the reply.
    double delivery = baseDelivery.Median();
    struct {
        const char* name;
        double p;
        double cycles;
    } points[] = {{"p50", 50, 0.5}, {"p99", 99, 1.0}};
    for (const auto& point : points) {
        double value = libraryAge.Percentile(point.p);
        double limit = point.cycles * cycle + delivery;
        Row row;
        row.figure = 5;
        row.name = std::string("freshness: age of a pose read, ") + point.name;
        row.value = Ms(value);
        row.reference = std::string(point.cycles == 0.5 ? "half a cycle" : "one cycle") + " + delivery " + Ms(limit);
        row.ratio = value / limit;
        // Reads are up to 20 us apart and the cycles jitter: within 1% is
        // as close as this measurement can tell.
        row.goal = "<= limit (within 1%)";
        row.met = YesNo(row.ratio <= 1.01);
        row.note = "mean cycle " + Ms(cycle) + " (p99 " + Ms(intervals.Percentile(99)) +
                   "); delivery, send to first read: bare client " + Ms(delivery) + ", library " +
                   Ms(libraryDelivery.Median()) + "; the bare client's copy read at the same moments " +
                   Ms(baseAge.Percentile(point.p)) + "; " + std::to_string(libraryAge.Count()) + " reads";
        Emit(row);
    }
}

// ---- 2: query cost ----------------------------------------------------------

volatile std::uint8_t sinkByte;
volatile float sinkFloat;
volatile std::int32_t sinkInt;
volatile std::uint32_t sinkCount;
PoseRecord sinkPoses[3];
char sinkName[32];
EventRecord sinkEvent;
unsigned char sinkBytes[728];

struct Query {
    const char* name;
    std::size_t bytes;
    void (*library)();
    void (*baseline)();
};

const Query kQueries[] = {
    {"KRN_GetSyncPose_S (3 poses)", 528, [] { KRN_GetSyncPose_S(0, sinkPoses, 3); },
     [] { LockedCopy<528>(sinkBytes); }},
    {"KRN_GetInputButtonState_S", 1, [] { sinkByte = KRN_GetInputButtonState_S(2, 0); },
     [] { LockedCopy<1>(sinkBytes); }},
    {"KRN_GetInputTouchState_S", 1, [] { sinkByte = KRN_GetInputTouchState_S(2, 16); },
     [] { LockedCopy<1>(sinkBytes); }},
    {"KRN_GetInputAnalogAxis_S", 8, [] { sinkFloat = KRN_GetInputAnalogAxis_S(2, 16).x; },
     [] { LockedCopy<8>(sinkBytes); }},
    {"KRN_IsDeviceConnected_S", 1, [] { sinkByte = KRN_IsDeviceConnected_S(1); }, [] { LockedCopy<1>(sinkBytes); }},
    {"KRN_GetDegreeOfFreedom_S", 4, [] { sinkInt = KRN_GetDegreeOfFreedom_S(2); }, [] { LockedCopy<4>(sinkBytes); }},
    {"KRN_GetDeviceBatteryPercentage_S", 4, [] { sinkFloat = KRN_GetDeviceBatteryPercentage_S(3); },
     [] { LockedCopy<4>(sinkBytes); }},
    {"KRN_GetParameters_S (render model name)", 32,
     [] { sinkCount = KRN_GetParameters_S(2, KRN_KEY_RENDER_MODEL_NAME, sinkName, sizeof sinkName); },
     [] { LockedCopy<32>(sinkBytes); }},
    {"KRN_PollEventQueue_S (empty queue)", 32, [] { sinkByte = KRN_PollEventQueue_S(&sinkEvent); },
     [] { LockedCopy<32>(sinkBytes); }},
};

// Nanoseconds per call of one batch.
double TimeBatch(void (*call)(), int batch) {
    std::uint64_t begin = Now();
    for (int i = 0; i < batch; ++i) call();
    return static_cast<double>(Now() - begin) / batch;
}

void FigureQueriesUncontended(const Plan& plan) {
    constexpr int kBatch = 1000;
    Samples nothing;
    for (int round = 0; round < plan.queryRounds; ++round) nothing.Add(TimeBatch(&Nothing, kBatch));
    Info("uncontended queries", "median of " + std::to_string(plan.queryRounds) + " batches of " +
                                       std::to_string(kBatch) + " calls, library and baseline batches taking turns; " +
                                       "an empty function costs " + Ns(nothing.Median()) + " a call in the same loop");
    for (const Query& query : kQueries) {
        for (int warm = 0; warm < 3; ++warm) {
            TimeBatch(query.library, kBatch);
            TimeBatch(query.baseline, kBatch);
        }
        // Rounds alternate between the two, so that both see the same noise.
        Samples library, base;
        for (int round = 0; round < plan.queryRounds; ++round) {
            library.Add(TimeBatch(query.library, kBatch));
            base.Add(TimeBatch(query.baseline, kBatch));
        }
        Row row;
        row.figure = 2;
        row.name = std::string(query.name) + ", uncontended";
        row.value = Ns(library.Median());
        row.reference = "mutex + " + std::to_string(query.bytes) + " B copy " + Ns(base.Median());
        row.ratio = library.Median() / base.Median();
        row.goal = "<= 1.5x baseline";
        row.met = YesNo(row.ratio <= 1.5);
        Emit(row);
    }
}

struct ContentionResult {
    Histogram latency;
    double callsPerSecond = 0;
};

// `threads` host threads each calling `call` at full speed for `seconds`,
// every call timed.
ContentionResult Hammer(int threads, double seconds, void (*call)(void*)) {
    std::vector<std::unique_ptr<Histogram>> histograms;
    for (int i = 0; i < threads; ++i) histograms.push_back(std::make_unique<Histogram>());
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            SetThreadRole(Role::Harness);
            alignas(64) unsigned char buffer[728];
            Histogram& histogram = *histograms[static_cast<std::size_t>(i)];
            call(buffer);  // first call on this thread outside the timing
            ++ready;
            while (!go.load()) {
            }
            while (!stop.load(std::memory_order_relaxed)) {
                std::uint64_t begin = Now();
                call(buffer);
                histogram.Add(Now() - begin);
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    std::uint64_t begin = Now();
    go.store(true);
    SleepSeconds(seconds);
    stop.store(true);
    for (auto& worker : workers) worker.join();
    double elapsed = static_cast<double>(Now() - begin) / 1e9;
    ContentionResult result;
    for (auto& histogram : histograms) result.latency.Merge(*histogram);
    result.callsPerSecond = static_cast<double>(result.latency.Count()) / elapsed;
    return result;
}

void FigureQueriesContended(const Plan& plan) {
    for (int threads : {1, 4, 8}) {
        std::uint32_t before = AppliedSequence();
        std::uint64_t begin = Now();
        ContentionResult library = Hammer(threads, plan.contentionSeconds, [](void* buffer) {
            KRN_GetSyncPose_S(0, static_cast<PoseRecord*>(buffer), 3);
        });
        double appliedRate = (AppliedSequence() - before) / (static_cast<double>(Now() - begin) / 1e9);

        // The baseline's writer does what the loop does every cycle: one
        // 728-byte copy under the mutex after a 6 ms pause.
        std::atomic<bool> stopWriter{false};
        std::thread writer([&] {
            SetThreadRole(Role::Harness);
            unsigned char reply[728] = {};
            while (!stopWriter.load()) {
                netio::SleepMilliseconds(6);
                LockedApply(reply);
            }
        });
        ContentionResult base =
            Hammer(threads, plan.contentionSeconds, [](void* buffer) { LockedCopy<528>(buffer); });
        stopWriter.store(true);
        writer.join();

        double value = library.latency.Percentile(99.9);
        double reference = base.latency.Percentile(99.9);
        Row row;
        row.figure = 2;
        row.name = "KRN_GetSyncPose_S p99.9, " + std::to_string(threads) + " host thread" + (threads > 1 ? "s" : "") +
                   " at full speed";
        row.value = Us(value);
        row.reference = "mutex + 528 B copy " + Us(reference);
        row.ratio = reference > 0 ? value / reference : -1;
        row.goal = UnderWine() ? "< 20 us (native goal)" : "< 20 us";
        row.met = YesNo(value < 20000);
        row.note = "p50 " + Us(library.latency.Percentile(50)) + ", max " +
                   Us(static_cast<double>(library.latency.Max())) + ", " + Fixed(library.callsPerSecond / 1e6, 2) +
                   " M calls/s; loop applied " + Fixed(appliedRate, 1) + "/s; baseline p50 " +
                   Us(base.latency.Percentile(50)) + ", max " + Us(static_cast<double>(base.latency.Max()));
        Emit(row);
    }
}

// ---- 3: start-up --------------------------------------------------------------

void FigureStartUp(DeviceServer& server, const Plan& plan, const Basics& basics) {
    Samples durations, firstReplies;
    int failures = 0;
    for (int i = 0; i < plan.startUps; ++i) {
        server.LibrarySends().Start();
        std::uint64_t begin = Now();
        int rc = KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str());
        std::uint64_t end = Now();
        server.LibrarySends().Stop();
        if (rc == KRN_INIT_OK) {
            durations.Add(static_cast<double>(end - begin));
            // Where the time went: when the server sent the first reply.
            std::vector<std::uint64_t> sends = server.LibrarySends().Values();
            if (!sends.empty() && sends[0] > begin) firstReplies.Add(static_cast<double>(sends[0] - begin));
        } else {
            ++failures;
        }
        // The next start-up must not wait for this loop to wind down.
        QuitAndWait();
    }
    // Start-up checks every 5 ms; the first check that can see a reply is the
    // first one at or after the loop's 6 ms pause plus one exchange.
    int checks = static_cast<int>(std::ceil(basics.Cycle() / basics.sleep5));
    double limit = checks * basics.sleep5;
    Row row;
    row.figure = 3;
    row.name = "start-up: KRN_Init_S to 0, median of " + std::to_string(durations.Count());
    row.value = Ms(durations.Median());
    row.reference = std::to_string(checks) + " checks x " + Ms(basics.sleep5, 2) + " = " + Ms(limit);
    row.ratio = limit > 0 ? durations.Median() / limit : -1;
    row.goal = "<= limit";
    row.met = YesNo(durations.Count() > 0 && durations.Median() <= limit);
    row.note = "6 ms pause + exchange = " + Ms(basics.Cycle()) + "; start-up's own work before its first sleep "
               "(network layer, thread start " + Ms(basics.threadStart) + ") is on top; first reply sent " +
               Ms(firstReplies.Median()) + " after the call (median); p90 " +
               Ms(durations.Percentile(90)) + ", max " +
               Ms(durations.Max()) + ", min " + Ms(durations.Min()) + "; failed start-ups " + std::to_string(failures);
    Emit(row);
}

// ---- 4: shut-down -------------------------------------------------------------

void FigureShutDown(DeviceServer& server, const Plan& plan, const Basics& basics) {
    Samples returns, texts;
    int failures = 0;
    for (int i = 0; i < plan.shutDowns; ++i) {
        server.SetMode(DeviceServer::Mode::Reply);
        if (KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()) != KRN_INIT_OK) {
            ++failures;
            QuitAndWait();
            continue;
        }
        server.SetMode(DeviceServer::Mode::Hang);
        if (!WaitFor([&] { return server.Hanging(); }, 2000)) {
            ++failures;
            QuitAndWait();
            continue;
        }
        // The loop has sent its request; give it time to be deep in its receive.
        netio::SleepMilliseconds(2);
        std::uint64_t before = quitTexts.load();
        std::uint64_t begin = Now();
        KRN_Quit_S();
        std::uint64_t end = Now();
        if (!WaitFor([&] { return quitTexts.load() > before; }, 3000)) {
            ++failures;
            continue;
        }
        returns.Add(static_cast<double>(end - begin));
        texts.Add(static_cast<double>(lastQuitTextAt.load() - begin));
    }
    server.SetMode(DeviceServer::Mode::Reply);

    Row back;
    back.figure = 4;
    back.name = "shut-down: KRN_Quit_S returns, max of " + std::to_string(returns.Count());
    back.value = Ms(returns.Max());
    back.reference = "1 ms";
    back.ratio = returns.Max() / 1e6;
    back.goal = "<= 1 ms";
    back.met = YesNo(returns.Count() > 0 && returns.Max() <= 1e6);
    back.note = "loop blocked in a receive on a hanging server; median " + Ms(returns.Median()) + "; failed rounds " +
                std::to_string(failures);
    Emit(back);

    Row text;
    text.figure = 4;
    text.name = "shut-down: \"receive thread Quit!\" after, max of " + std::to_string(texts.Count());
    text.value = Ms(texts.Max());
    text.reference = "one cycle " + Ms(basics.Cycle());
    text.ratio = texts.Max() / basics.Cycle();
    text.goal = "<= one cycle";
    text.met = YesNo(texts.Count() > 0 && texts.Max() <= basics.Cycle());
    text.note = "counted from the KRN_Quit_S call; median " + Ms(texts.Median());
    Emit(text);
}

}  // namespace

int main(int argc, char** argv) {
    SetThreadRole(Role::Harness);
    Plan plan;
    std::string planName = "full";
    std::set<int> only;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick") {
            plan = QuickPlan();
            planName = "quick";
        } else if (arg == "--smoke") {
            plan = SmokePlan();
            planName = "smoke";
        } else if (arg == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            for (std::size_t at = 0; at < list.size();) {
                std::size_t comma = list.find(',', at);
                only.insert(std::atoi(list.substr(at, comma - at).c_str()));
                at = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else {
            std::fprintf(stderr, "usage: krn_bench [--quick | --smoke] [--only 1,2,...]\n");
            return 2;
        }
    }
    auto wanted = [&](int figure) { return only.empty() || only.count(figure) != 0; };

    std::string scope;
    bool countAllocations = StartAllocationCounting(&scope);
    SetPrintCallback(&OnText);

    DeviceServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "krn_bench: no loopback address to listen on port 8000\n");
        return 2;
    }
    Info("build", kOs);
    Info("plan", planName);
    Info("server", server.Address() + ":8000");
    Basics basics = MeasureBasics(server);

    if (wanted(1) || wanted(6) || wanted(5) || wanted(2)) {
        if (StartSession(server)) {
            if (wanted(1) || wanted(6)) {
                Say("[1, 6] cycle rate and cost per cycle");
                FigureCycle(server, plan, basics, countAllocations, scope);
            }
            if (wanted(5)) {
                Say("[5] freshness");
                FigureFreshness(server, plan);
            }
            if (wanted(2)) {
                Say("[2] query cost");
                FigureQueriesUncontended(plan);
                FigureQueriesContended(plan);
            }
            QuitAndWait();
        } else {
            for (int figure : {1, 2, 5, 6}) {
                if (wanted(figure)) Missing(figure, "session", "KRN_Init_S failed");
            }
        }
    }
    if (wanted(3)) {
        Say("[3] start-up");
        FigureStartUp(server, plan, basics);
    }
    if (wanted(4)) {
        Say("[4] shut-down");
        FigureShutDown(server, plan, basics);
    }
    server.Stop();
    return 0;
}
