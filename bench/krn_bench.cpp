// The benchmarks: the sync cycle, the queries, start-up and shut-down, each
// measured in this one process against the same in-process device server and
// held against its baseline measured in the same run.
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
#include "option_names.h"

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

namespace {

// ---- run length -----------------------------------------------------------

struct Plan {
    double cycleSeconds = 12;        // figures 1 and 6
    double freshnessSeconds = 10;    // figure 5
    double contentionSeconds = 3;    // figure 2, per thread count and per call
    int queryRounds = 41;            // figure 2, uncontended, per repeat
    int queryRepeats = 5;            // figure 2, uncontended
    double slowCallbackSeconds = 5;  // figure 7
    int startUps = 100;              // figure 3
    int shutDowns = 30;              // figure 4
    double warmUpSeconds = 0.5;
};

Plan QuickPlan() {
    Plan plan;
    plan.cycleSeconds = 3;
    plan.freshnessSeconds = 2;
    plan.contentionSeconds = 1;
    plan.queryRounds = 15;
    plan.queryRepeats = 3;
    plan.slowCallbackSeconds = 2;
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
    plan.queryRepeats = 1;
    plan.slowCallbackSeconds = 0.3;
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

// Figure 7: while slowTextMs is nonzero, the host's callback takes that long
// on every event text, as a host that logs to a slow disk or a console does.
std::atomic<unsigned> slowTextMs{0};
std::atomic<bool> inSlowText{false};
std::atomic<std::uint64_t> slowTextsBegun{0};
ValueLog slowTextDurations;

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
        unsigned pause = slowTextMs.load();
        if (pause != 0) {
            std::uint64_t begin = Now();
            inSlowText.store(true);
            ++slowTextsBegun;
            netio::SleepMilliseconds(pause);
            inSlowText.store(false);
            slowTextDurations.Record(Now() - begin);
        }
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

std::string Spread(const Samples& samples, int decimals) {
    return Fixed(samples.Min(), decimals) + "-" + Fixed(samples.Max(), decimals);
}

// What several figures are held against: the loop's pause as this machine
// sleeps it, and one bare exchange with this server.
struct Basics {
    double sleep6 = 0;    // median of SleepMilliseconds(6), ns
    double exchange = 0;  // median bare exchange, ns
    double Cycle() const { return sleep6 + exchange; }
};

// Nanoseconds from asking for a new thread to its first instruction.
double OneThreadStart() {
    std::atomic<std::uint64_t> ranAt{0};
    std::uint64_t begin = Now();
    std::thread([&] { ranAt.store(Now()); }).join();
    return static_cast<double>(ranAt.load() - begin);
}

double OneSleep(unsigned milliseconds) {
    std::uint64_t begin = Now();
    netio::SleepMilliseconds(milliseconds);
    return static_cast<double>(Now() - begin);
}

Basics MeasureBasics(const DeviceServer& server) {
    Basics basics;
    Samples six, exchanges;
    for (int i = 0; i < 21; ++i) six.Add(OneSleep(6));
    for (int i = 0; i < 51; ++i) {
        double exchange = BareClient::OneExchange(server.Address());
        if (exchange >= 0) exchanges.Add(exchange);
    }
    basics.sleep6 = six.Median();
    basics.exchange = exchanges.Median();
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

// ---- what a reader sees ---------------------------------------------------

// A reader that reads the pose densely, a random 0-20 us apart, and at the
// same moments the bare client's latest reply. Dense reads cover every cycle
// evenly, so the ages follow from the cycles themselves with little
// sampling noise, and the first read that shows a new reply marks, within
// 20 us, when that reply was applied. Kept whole: a histogram's 3% buckets
// would be 65 us wide here.
// What the reader saw of one client's replies.
struct SeenReplies {
    Samples age;                      // at every read, when kept
    Samples delivery;                 // send to the first read that shows the reply
    std::vector<std::uint64_t> seen;  // when each reply was first seen
    std::uint64_t lastSent = 0;

    void Reserve(std::size_t reads, std::size_t replies) {
        age.Reserve(reads);
        delivery.Reserve(replies);
        seen.reserve(replies);
    }
    // One read at readAt that showed the reply sent at `sent` (0: none yet).
    void Note(std::uint64_t sent, std::uint64_t readAt, bool keepAges) {
        if (sent == 0 || sent > readAt) return;
        if (keepAges) age.Add(static_cast<double>(readAt - sent));
        if (sent != lastSent) {
            delivery.Add(static_cast<double>(readAt - sent));
            seen.push_back(readAt);
        }
        lastSent = sent;
    }
};

struct ReadLog {
    SeenReplies library, base;
};

void ReadDensely(const BareClient& client, std::uint64_t until, bool keepAges, ReadLog& log) {
    double seconds = until > Now() ? static_cast<double>(until - Now()) / 1e9 : 0;
    std::size_t reads = keepAges ? static_cast<std::size_t>(seconds * 150000) : 0;
    std::size_t replies = static_cast<std::size_t>(seconds * 300) + 16;
    log.library.Reserve(reads, replies);
    log.base.Reserve(reads, replies);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap(0, 20000);
    // The replies already there when reading starts were applied earlier:
    // only the ones after them count as seen.
    PoseRecord pose{};
    KRN_GetSyncPose_S(0, &pose, 1);
    log.library.lastSent = SendTimeOf(pose);
    log.base.lastSent = client.LatestSendTime();
    for (std::uint64_t now = Now(); now < until; now = Now()) {
        KRN_GetSyncPose_S(0, &pose, 1);
        std::uint64_t readAt = Now();
        log.library.Note(SendTimeOf(pose), readAt, keepAges);
        log.base.Note(client.LatestSendTime(), readAt, keepAges);
        std::uint64_t next = readAt + static_cast<std::uint64_t>(gap(random));
        while (Now() < next) {}
    }
}

// ---- 1 and 6: cycle rate, intervals, cost per cycle -----------------------

// The calls made between two readings, per cycle, as "name n.nn" for each
// function called at all in between; the total per cycle in *total.
std::string CallsPerCycle(const std::vector<CallCount>& before, const std::vector<CallCount>& after, double cycles,
                          double* total) {
    std::string out;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        std::uint64_t calls = after[i].calls - (i < before.size() ? before[i].calls : 0);
        if (calls == 0) continue;
        sum += calls;
        if (!out.empty()) out += ", ";
        out += after[i].name + " " + Fixed(static_cast<double>(calls) / cycles, 2);
    }
    *total = cycles > 0 ? static_cast<double>(sum) / cycles : 0;
    return out.empty() ? "none" : out;
}

// What FigureCycle reads at each end of its window.
struct CycleCounts {
    std::uint32_t applied = 0;      // the library's applied-reply sequence
    std::uint64_t baseReplies = 0;  // the bare client's replies
    std::uint64_t libraryAllocations = 0, baseAllocations = 0;
    std::vector<CallCount> libraryCalls, baseCalls;
    std::uint64_t libraryCpu = 0, baseCpu = 0;
};

// Reads the counts; `at`, when given, gets the time right after the replies
// are read, the moment that ends the window.
CycleCounts TakeCycleCounts(const BareClient& client, bool haveClock, std::uintptr_t libraryClock,
                            std::uint64_t* at = nullptr) {
    CycleCounts c;
    c.applied = AppliedSequence();
    c.baseReplies = client.Replies();
    if (at) *at = Now();
    c.libraryAllocations = Allocations(Role::Library);
    c.baseAllocations = Allocations(Role::Baseline);
    c.libraryCalls = SocketCalls(Role::Library);
    c.baseCalls = SocketCalls(Role::Baseline);
    c.libraryCpu = haveClock ? ThreadCpuNanoseconds(libraryClock) : 0;
    c.baseCpu = ThreadCpuNanoseconds(client.CpuClock());
    return c;
}

// The window FigureCycle measured: its counts at both ends.
struct CycleWindow {
    CycleCounts before, after;
    double seconds = 0;
    double applied = 0;      // replies the library applied
    double baseReplies = 0;  // replies the bare client took
    bool haveClock = false;  // the receive thread's CPU clock was captured
};

void EmitCycleRate(const CycleWindow& w, const BareClient& client) {
    double libraryRate = w.applied / w.seconds;
    double baseRate = w.baseReplies / w.seconds;
    Row rate;
    rate.figure = 1;
    rate.name = "cycle rate (replies applied/s, " + Fixed(w.seconds, 1) + " s)";
    rate.value = Fixed(libraryRate, 2) + "/s";
    rate.reference = "bare client " + Fixed(baseRate, 2) + "/s";
    rate.ratio = baseRate > 0 ? libraryRate / baseRate : -1;
    rate.goal = ">= 0.99 of baseline";
    rate.met = YesNo(rate.ratio >= 0.99);
    rate.note = Fixed(w.applied, 0) + " vs " + Fixed(w.baseReplies, 0) +
                " replies, both clients at the same time; "
                "bare client failures " +
                std::to_string(client.Failures()) + ", library send failures " + std::to_string(sendFailedTexts.load());
    Emit(rate);
}

// Measured where the reply is applied: the first read of the reader thread
// that shows it (within the reader's 0-20 us gaps), for the library's
// replies and the bare client's alike.
void EmitReplyIntervals(const ReadLog& seen, DeviceServer& server, const Basics& basics) {
    Samples library = ToSamples(Intervals(seen.library.seen));
    Samples base = ToSamples(Intervals(seen.base.seen));
    Samples librarySent = ToSamples(Intervals(server.LibrarySends().Values()));
    Samples baseSent = ToSamples(Intervals(server.BaselineSends().Values()));
    struct {
        const char* name;
        double p;
    } points[] = {{"p50", 50}, {"p99", 99}, {"max", 100}};
    for (const auto& point : points) {
        Row row;
        row.figure = 1;
        row.name = std::string("interval between applied replies (seen by a reader), ") + point.name;
        double value = library.Percentile(point.p);
        double reference = base.Percentile(point.p);
        row.value = Ms(value);
        row.reference = "bare client " + Ms(reference);
        row.ratio = reference > 0 ? value / reference : -1;
        if (point.p == 50) {
            // The pause is 6 ms plus the exchange, as in the bare client, not
            // a coarse timer tick (15.6 ms on Windows).
            row.goal = "<= 1.01x baseline";
            row.met = YesNo(row.ratio > 0 && row.ratio <= 1.01);
            row.note = std::to_string(library.Count()) + " vs " + std::to_string(base.Count()) +
                       " intervals; 6 ms sleep + bare exchange = " + Ms(basics.Cycle()) + "; " +
                       "at the server's send times: library " + Ms(librarySent.Median()) + ", bare client " +
                       Ms(baseSent.Median());
        } else {
            row.goal = "-";
            row.met = "-";
            row.note = "at the server's send times: library " + Ms(librarySent.Percentile(point.p)) + ", bare client " +
                       Ms(baseSent.Percentile(point.p));
        }
        Emit(row);
    }
}

void EmitCycleAllocations(const CycleWindow& w, bool countAllocations, const std::string& scope) {
    Row allocations;
    allocations.figure = 6;
    allocations.name = "heap allocations per cycle, receive thread";
    if (countAllocations) {
        std::uint64_t count = w.after.libraryAllocations - w.before.libraryAllocations;
        std::uint64_t baseCount = w.after.baseAllocations - w.before.baseAllocations;
        auto perCycle = [](std::uint64_t calls, double cycles) {
            return calls == 0 ? std::string("0") : Fixed(cycles > 0 ? static_cast<double>(calls) / cycles : 0, 4);
        };
        allocations.value = perCycle(count, w.applied);
        allocations.reference = "bare client " + perCycle(baseCount, w.baseReplies);
        allocations.goal = "0 (counted)";
        allocations.met = YesNo(count == 0);
        allocations.note = std::to_string(count) + " calls in " + Fixed(w.applied, 0) + " cycles; counted: " + scope;
    } else {
        allocations.value = "not counted";
        allocations.reference = "-";
        allocations.goal = "0 (counted)";
        allocations.met = "-";
        allocations.note = scope;
    }
    Emit(allocations);
}

// What each cycle asks of the socket layer: under Wine nearly every call is
// a request to the wine server, so this is the cost the loop adds to the
// bare exchange.
void EmitCycleSocketCalls(const CycleWindow& w, bool countCalls, const std::string& callScope) {
    Row calls;
    calls.figure = 6;
    calls.name = "socket-layer calls per cycle, receive thread";
    calls.goal = "-";
    calls.met = "-";
    if (countCalls && w.applied > 0 && w.baseReplies > 0) {
        double libraryTotal = 0, baseTotal = 0;
        std::string libraryList = CallsPerCycle(w.before.libraryCalls, w.after.libraryCalls, w.applied, &libraryTotal);
        std::string baseList = CallsPerCycle(w.before.baseCalls, w.after.baseCalls, w.baseReplies, &baseTotal);
        calls.value = Fixed(libraryTotal, 2);
        calls.reference = "bare client " + Fixed(baseTotal, 2);
        calls.ratio = baseTotal > 0 ? libraryTotal / baseTotal : -1;
        calls.note = "library: " + libraryList + "; bare client: " + baseList + "; counted: " + callScope;
    } else {
        calls.value = "not counted";
        calls.reference = "-";
        calls.note = countCalls ? "no cycles in the window" : callScope;
    }
    Emit(calls);
}

void EmitCycleCpu(const CycleWindow& w) {
    Row cpu;
    cpu.figure = 6;
    cpu.name = "CPU time per cycle, receive thread";
    if (w.haveClock && w.applied > 0 && w.baseReplies > 0) {
        std::uint64_t libraryCpu = w.after.libraryCpu - w.before.libraryCpu;
        double libraryPerCycle = static_cast<double>(libraryCpu) / w.applied;
        double basePerCycle = static_cast<double>(w.after.baseCpu - w.before.baseCpu) / w.baseReplies;
        cpu.value = Us(libraryPerCycle, 1);
        cpu.reference = "bare client " + Us(basePerCycle, 1);
        cpu.ratio = basePerCycle > 0 ? libraryPerCycle / basePerCycle : -1;
        cpu.goal = "-";
        cpu.met = "-";
        double resolution = ThreadCpuResolutionNs();
        cpu.note = "thread CPU clock counts in steps of " + Ns(resolution, 0) + " (" +
                   Fixed(resolution / (static_cast<double>(libraryCpu) + 1) * 100, 1) + "% of the total measured)";
    } else {
        cpu.value = "not measured";
        cpu.reference = "-";
        cpu.goal = "-";
        cpu.met = "-";
        cpu.note = "the receive thread's clock was not captured";
    }
    Emit(cpu);
}

void FigureCycle(DeviceServer& server, const Plan& plan, const Basics& basics, bool countAllocations,
                 const std::string& scope, bool countCalls, const std::string& callScope) {
    // Get hold of the receive thread's CPU clock through its event text,
    // then empty the queue: the one allocation the loop makes is behind us.
    server.FlagEventOnNextReply();
    CycleWindow w;
    w.haveClock = WaitFor([] { return receiveThreadClock.load() != 0; }, 3000);
    EventRecord record;
    while (KRN_PollEventQueue_S(&record) != 0) {}

    BareClient client(server.Address());
    client.Start();
    // A host thread reading all along, to see when each reply is applied.
    // Started before the counts are taken: a new thread's runtime may
    // allocate on it before it can say who it is.
    ReadLog seen;
    std::atomic<std::uint64_t> until{0};
    std::thread reader([&] {
        SetThreadRole(Role::Harness);
        while (until.load() == 0) netio::SleepMilliseconds(1);
        ReadDensely(client, until.load(), false, seen);
    });
    SleepSeconds(plan.warmUpSeconds);

    std::uintptr_t libraryClock = receiveThreadClock.load();
    w.before = TakeCycleCounts(client, w.haveClock, libraryClock);
    server.LibrarySends().Start();
    server.BaselineSends().Start();
    std::uint64_t t0 = Now();
    until.store(t0 + static_cast<std::uint64_t>(plan.cycleSeconds * 1e9));
    SleepSeconds(plan.cycleSeconds);

    std::uint64_t t1 = 0;
    w.after = TakeCycleCounts(client, w.haveClock, libraryClock, &t1);
    server.LibrarySends().Stop();
    server.BaselineSends().Stop();
    reader.join();
    client.Stop();

    w.seconds = static_cast<double>(t1 - t0) / 1e9;
    w.applied = static_cast<double>(w.after.applied - w.before.applied);
    w.baseReplies = static_cast<double>(w.after.baseReplies - w.before.baseReplies);
    EmitCycleRate(w, client);
    EmitReplyIntervals(seen, server, basics);
    EmitCycleAllocations(w, countAllocations, scope);
    EmitCycleSocketCalls(w, countCalls, callScope);
    EmitCycleCpu(w);
}

// ---- 5: freshness ---------------------------------------------------------

void FigureFreshness(DeviceServer& server, const Plan& plan) {
    BareClient client(server.Address());
    client.Start();
    SleepSeconds(plan.warmUpSeconds);
    ReadLog log;
    ReadDensely(client, Now() + static_cast<std::uint64_t>(plan.freshnessSeconds * 1e9), true, log);
    client.Stop();

    // The cycles as the reader saw them: an age follows from its cycle, so
    // an age that differs with the same cycles points at the apply itself.
    Samples cycles = ToSamples(Intervals(log.library.seen));
    Samples baseCycles = ToSamples(Intervals(log.base.seen));
    struct {
        const char* name;
        double p;
    } points[] = {{"p50", 50}, {"p99", 99}};
    for (const auto& point : points) {
        // Held against the bare client's copy read at the very same moments:
        // a slower cycle or a later apply shows as an older pose, whatever
        // the machine does to both.
        double value = log.library.age.Percentile(point.p);
        double reference = log.base.age.Percentile(point.p);
        Row row;
        row.figure = 5;
        row.name = std::string("freshness: age of a pose read, ") + point.name;
        row.value = Ms(value);
        row.reference = "bare client at the same reads " + Ms(reference);
        row.ratio = reference > 0 ? value / reference : -1;
        // Reads are up to 20 us apart and the two cycles jitter apart: within
        // 1% is as close as this measurement can tell.
        row.goal = "<= 1.01x baseline";
        row.met = YesNo(row.ratio > 0 && row.ratio <= 1.01);
        row.note = "mean cycle seen: library " + Ms(cycles.Mean()) + " (p99 " + Ms(cycles.Percentile(99)) +
                   "), bare client " + Ms(baseCycles.Mean()) + " (p99 " + Ms(baseCycles.Percentile(99)) +
                   "); delivery, send to first read: library " + Ms(log.library.delivery.Median()) + ", bare client " +
                   Ms(log.base.delivery.Median()) + "; " + std::to_string(log.library.age.Count()) + " reads";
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

void PoseQuery() { KRN_GetSyncPose_S(0, sinkPoses, 3); }

struct Query {
    const char* name;
    void (*library)();
    void (*baseline)();
    const char* baselineName;
    double goal;  // the highest ratio to the baseline that meets it; < 0: none
};

// The status queries share one code path, as do the input queries; each is
// still measured, with the spread of its repeats beside it, so that a
// difference between them can be told from noise.
const Query kQueries[] = {
    {"KRN_GetSyncPose_S (3 poses)", &PoseQuery, [] { LockedCopy<528>(sinkBytes); }, "mutex + 528 B copy", 1.5},
    {"KRN_GetSyncPose_S (3 poses)", &PoseQuery, [] { PlainCopy<528>(sinkBytes); }, "plain 528 B copy", -1},
    {"KRN_GetInputButtonState_S", [] { sinkByte = KRN_GetInputButtonState_S(2, 0); }, [] { LockedCopy<1>(sinkBytes); },
     "mutex + 1 B copy", 1.0},
    {"KRN_GetInputTouchState_S", [] { sinkByte = KRN_GetInputTouchState_S(2, 16); }, [] { LockedCopy<1>(sinkBytes); },
     "mutex + 1 B copy", 1.0},
    {"KRN_GetInputAnalogAxis_S", [] { sinkFloat = KRN_GetInputAnalogAxis_S(2, 16).x; },
     [] { LockedCopy<8>(sinkBytes); }, "mutex + 8 B copy", 1.0},
    {"KRN_IsDeviceConnected_S", [] { sinkByte = KRN_IsDeviceConnected_S(1); }, [] { LockedCopy<1>(sinkBytes); },
     "mutex + 1 B copy", 1.0},
    {"KRN_GetDegreeOfFreedom_S", [] { sinkInt = KRN_GetDegreeOfFreedom_S(2); }, [] { LockedCopy<4>(sinkBytes); },
     "mutex + 4 B copy", 1.0},
    {"KRN_GetDeviceBatteryPercentage_S", [] { sinkFloat = KRN_GetDeviceBatteryPercentage_S(3); },
     [] { LockedCopy<4>(sinkBytes); }, "mutex + 4 B copy", 1.0},
    {"KRN_GetParameters_S (render model name)",
     [] { sinkCount = KRN_GetParameters_S(2, KRN_KEY_RENDER_MODEL_NAME, sinkName, sizeof sinkName); },
     [] { LockedCopy<32>(sinkBytes); }, "mutex + 32 B copy", 1.5},
    // An empty queue hands out nothing: the baseline copies nothing either.
    {"KRN_PollEventQueue_S (empty queue)", [] { sinkByte = KRN_PollEventQueue_S(&sinkEvent); },
     [] { sinkByte = LockedEmptyCheck(); }, "mutex + empty check", 1.0},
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
    Info("uncontended queries", std::to_string(plan.queryRepeats) + " repeats of the whole list, each the median of " +
                                    std::to_string(plan.queryRounds) + " batches of " + std::to_string(kBatch) +
                                    " calls, library and baseline batches taking turns; an empty function costs " +
                                    Ns(nothing.Median()) + " a call in the same loop");
    constexpr std::size_t kCount = sizeof kQueries / sizeof kQueries[0];
    // Repeats of the whole list rather than of one query at a time, so that
    // each query's repeats meet the machine at different moments.
    std::vector<Samples> libraryMedians(kCount), baseMedians(kCount), ratios(kCount);
    for (int repeat = 0; repeat < plan.queryRepeats; ++repeat) {
        for (std::size_t q = 0; q < kCount; ++q) {
            const Query& query = kQueries[q];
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
            libraryMedians[q].Add(library.Median());
            baseMedians[q].Add(base.Median());
            ratios[q].Add(library.Median() / base.Median());
        }
    }
    for (std::size_t q = 0; q < kCount; ++q) {
        const Query& query = kQueries[q];
        Row row;
        row.figure = 2;
        row.name = std::string(query.name) + ", uncontended";
        row.value = Ns(libraryMedians[q].Median());
        row.reference = std::string(query.baselineName) + " " + Ns(baseMedians[q].Median());
        row.ratio = ratios[q].Median();
        if (query.goal > 0) {
            row.goal = "<= " + Fixed(query.goal, 1) + "x baseline";
            row.met = YesNo(row.ratio <= query.goal);
        } else {
            row.goal = "-";
            row.met = "-";
        }
        row.note = "ratio: median of " + std::to_string(ratios[q].Count()) + " repeats, spread " +
                   Spread(ratios[q], 3) + "; library " + Spread(libraryMedians[q], 1) + " ns, baseline " +
                   Spread(baseMedians[q], 1) + " ns";
        Emit(row);
    }
}

// One call under contention: gets a 728-byte buffer of the calling thread.
using Call = void (*)(void*);

struct ContentionResult {
    Histogram latency;
    double callsPerSecond = 0;
};

// `threads` host threads calling at full speed, every call timed. The calls
// take turns in 20 ms slices, all threads on the same call at a time, in an
// order that rotates from round to round, until each has had `secondsEach`:
// each call meets the same machine, the same loop and the same writer.
std::vector<ContentionResult> HammerInTurns(int threads, double secondsEach, const std::vector<Call>& calls) {
    const int kinds = static_cast<int>(calls.size());
    constexpr int kWait = -1, kStop = -2;
    std::vector<std::unique_ptr<Histogram>> histograms;
    for (int i = 0; i < threads * kinds; ++i) histograms.push_back(std::make_unique<Histogram>());
    std::atomic<int> phase{kWait};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            SetThreadRole(Role::Harness);
            alignas(64) unsigned char buffer[728];
            for (Call call : calls) call(buffer);  // first calls on this thread outside the timing
            ++ready;
            for (;;) {
                int kind = phase.load(std::memory_order_relaxed);
                if (kind < 0) {
                    if (kind == kStop) break;
                    continue;
                }
                std::uint64_t begin = Now();
                calls[static_cast<std::size_t>(kind)](buffer);
                histograms[static_cast<std::size_t>(i * kinds + kind)]->Add(Now() - begin);
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    constexpr unsigned kSliceMs = 20;
    int rounds = std::max(1, static_cast<int>(std::ceil(secondsEach * 1000 / kSliceMs)));
    std::vector<double> elapsed(calls.size(), 0.0);
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < kinds; ++k) {
            int kind = (round + k) % kinds;
            std::uint64_t begin = Now();
            phase.store(kind);
            netio::SleepMilliseconds(kSliceMs);
            elapsed[static_cast<std::size_t>(kind)] += static_cast<double>(Now() - begin) / 1e9;
        }
    }
    phase.store(kStop);
    for (auto& worker : workers) worker.join();
    std::vector<ContentionResult> results(calls.size());
    for (int kind = 0; kind < kinds; ++kind) {
        ContentionResult& result = results[static_cast<std::size_t>(kind)];
        for (int i = 0; i < threads; ++i) result.latency.Merge(*histograms[static_cast<std::size_t>(i * kinds + kind)]);
        result.callsPerSecond = static_cast<double>(result.latency.Count()) / elapsed[static_cast<std::size_t>(kind)];
    }
    return results;
}

void FigureQueriesContended(const Plan& plan) {
    for (int threads : {1, 4, 8}) {
        // The mutex baseline's writer does what the loop does every cycle:
        // one 728-byte copy under the mutex after a 6 ms pause. It runs, as
        // the loop does, through every slice.
        std::atomic<bool> stopWriter{false};
        std::thread writer([&] {
            SetThreadRole(Role::Harness);
            unsigned char reply[728] = {};
            while (!stopWriter.load()) {
                netio::SleepMilliseconds(6);
                LockedApply(reply);
            }
        });
        std::uint32_t before = AppliedSequence();
        std::uint64_t begin = Now();
        std::vector<ContentionResult> results = HammerInTurns(
            threads, plan.contentionSeconds,
            {[](void* buffer) { KRN_GetSyncPose_S(0, static_cast<PoseRecord*>(buffer), 3); },
             [](void* buffer) { LockedCopy<528>(buffer); }, [](void* buffer) { PlainCopy<528>(buffer); }});
        double appliedRate = (AppliedSequence() - before) / (static_cast<double>(Now() - begin) / 1e9);
        stopWriter.store(true);
        writer.join();

        const ContentionResult& library = results[0];
        const ContentionResult& mutex = results[1];
        const ContentionResult& plain = results[2];
        std::string who = std::to_string(threads) + " host thread" + (threads > 1 ? "s" : "") + " at full speed";
        double value = library.latency.Percentile(99.9);
        std::string libraryNote = "library p50 " + Us(library.latency.Percentile(50)) + ", max " +
                                  Us(static_cast<double>(library.latency.Max())) + ", " +
                                  Fixed(library.callsPerSecond / 1e6, 2) + " M calls/s; loop applied " +
                                  Fixed(appliedRate, 1) + "/s; taking turns in 20 ms slices";
        auto baselineNote = [](const ContentionResult& base) {
            return "baseline p50 " + Us(base.latency.Percentile(50)) + ", max " +
                   Us(static_cast<double>(base.latency.Max())) + ", " + Fixed(base.callsPerSecond / 1e6, 2) +
                   " M calls/s";
        };

        Row row;
        row.figure = 2;
        row.name = "KRN_GetSyncPose_S p99.9, " + who;
        row.value = Us(value);
        double reference = mutex.latency.Percentile(99.9);
        row.reference = "mutex + 528 B copy " + Us(reference);
        row.ratio = reference > 0 ? value / reference : -1;
        if (threads == 8 && UnderWine()) {
            // Under Wine every wait goes through the wine server, so the
            // goal is a share of what a mutex costs there, not an absolute.
            row.goal = "<= 0.2x baseline";
            row.met = YesNo(row.ratio > 0 && row.ratio <= 0.2);
        } else if (threads == 8) {
            row.goal = "<= 5 us";
            row.met = YesNo(library.latency.Count() > 0 && value <= 5000);
        } else {
            row.goal = "-";
            row.met = "-";
        }
        row.note = libraryNote + "; " + baselineNote(mutex);
        Emit(row);

        // Beside the mutex, the least any correct reader must do: the copy.
        Row least;
        least.figure = 2;
        least.name = "KRN_GetSyncPose_S p99.9, " + who + ", against a plain copy";
        least.value = Us(value);
        double leastReference = plain.latency.Percentile(99.9);
        least.reference = "plain 528 B copy " + Us(leastReference);
        least.ratio = leastReference > 0 ? value / leastReference : -1;
        least.goal = "-";
        least.met = "-";
        least.note = baselineNote(plain);
        Emit(least);
    }
}

// ---- 7: queries while the host's callback is slow --------------------------

void FigureSlowCallback(DeviceServer& server, const Plan& plan) {
    constexpr unsigned kCallbackMs = 30;
    slowTextMs.store(kCallbackMs);
    server.FlagEventOnEveryReply(true);
    // Reading starts once the first slow callback has begun, so that the
    // window is full of them.
    std::uint64_t begun = slowTextsBegun.load();
    bool started = WaitFor([&] { return slowTextsBegun.load() > begun; }, 3000);
    slowTextDurations.Start();
    std::uint32_t sequence0 = AppliedSequence();

    // One host thread, each round a pose query, a plain copy of the same
    // 528 bytes (what the machine alone does to a call that cannot wait) and
    // a poll that empties the queue as the events come.
    auto pose = std::make_unique<Histogram>();
    auto copy = std::make_unique<Histogram>();
    auto poll = std::make_unique<Histogram>();
    alignas(64) unsigned char buffer[728];
    PoseRecord poses[3];
    EventRecord record;
    // The machine's pauses (this CPU given to another thread, the library's
    // own loop among them, the vCPU taken by the hypervisor, for tens to
    // thousands of microseconds) land on a call in proportion to its length,
    // and the pose query takes longer than one copy: held against a single
    // copy, its longest would be the longer merely by being hit more often.
    // So each round times as many copies in a row, in one timed call, as make
    // the copies' time in all about the pose queries' (`copiesPerQuery` of
    // them on average, at least one a round).
    double copiesPerQuery = 1;
    {
        Samples poseNs, copyNs, clockNs;
        for (int i = 0; i < 2001; ++i) {
            std::uint64_t a = Now();
            KRN_GetSyncPose_S(0, poses, 3);
            std::uint64_t b = Now();
            PlainCopy<528>(buffer);
            std::uint64_t c = Now();
            std::uint64_t d = Now();
            poseNs.Add(static_cast<double>(b - a));
            copyNs.Add(static_cast<double>(c - b));
            clockNs.Add(static_cast<double>(d - c));
        }
        // Each timed call also holds one reading of the clock.
        double clock = clockNs.Median();
        double one = std::max(1.0, copyNs.Median() - clock);
        copiesPerQuery = std::max(1.0, (poseNs.Median() - clock) / one);
    }
    std::uint64_t during = 0, events = 0;
    std::uint64_t t0 = Now();
    std::uint64_t end = t0 + static_cast<std::uint64_t>(plan.slowCallbackSeconds * 1e9);
    std::uint64_t round = 0;
    for (std::uint64_t now = t0; now < end; ++round) {
        // A round that a callback began in or ran through: a query that
        // waits for the callback shows it as a round that began before it.
        bool running = inSlowText.load();
        std::uint64_t begunBefore = slowTextsBegun.load();
        std::uint64_t a = Now();
        KRN_GetSyncPose_S(0, poses, 3);
        std::uint64_t b = Now();
        const auto copies = static_cast<std::uint64_t>(static_cast<double>(round + 1) * copiesPerQuery) -
                            static_cast<std::uint64_t>(static_cast<double>(round) * copiesPerQuery);
        for (std::uint64_t k = 0; k < copies; ++k) PlainCopy<528>(buffer);
        std::uint64_t c = Now();
        events += KRN_PollEventQueue_S(&record);
        now = Now();
        if (running || inSlowText.load() || slowTextsBegun.load() != begunBefore) ++during;
        pose->Add(b - a);
        copy->Add(c - b);
        poll->Add(now - c);
    }
    double seconds = static_cast<double>(Now() - t0) / 1e9;
    std::uint32_t sequence1 = AppliedSequence();
    slowTextDurations.Stop();
    server.FlagEventOnEveryReply(false);
    slowTextMs.store(0);
    WaitFor([] { return !inSlowText.load(); }, 3000);
    // Two more cycles: the last flagged reply's event is queued by then.
    std::uint32_t after = AppliedSequence();
    WaitFor([&] { return AppliedSequence() - after >= 2; }, 3000);
    while (KRN_PollEventQueue_S(&record) != 0) {}

    std::vector<std::uint64_t> durations = slowTextDurations.Values();
    Samples callbackMs;
    for (std::uint64_t duration : durations) callbackMs.Add(static_cast<double>(duration));
    std::string context = std::to_string(pose->Count()) + " rounds in " + Fixed(seconds, 1) + " s, " +
                          std::to_string(during) + " of them with a callback running; " +
                          std::to_string(callbackMs.Count()) + " callbacks of " + Ms(callbackMs.Median(), 1) +
                          " (median) ended in the window; loop applied " + Fixed((sequence1 - sequence0) / seconds, 1) +
                          "/s";
    if (!started) context = "no slow callback began before the window; " + context;

    // Both calls held to the same bound: the longest plain copy of the same
    // rounds, which can't wait for anything, plus 20 us. What the machine
    // does to every call alike (descheduling it for hundreds of
    // microseconds on a shared machine) is then no miss; a call that waits
    // for the callback (30 ms) is.
    constexpr std::uint64_t kOverCopyNs = 20000;
    double copyMax = static_cast<double>(copy->Max());
    std::uint64_t bound = copy->Max() + kOverCopyNs;
    auto longest = [&](const char* call, const Histogram& latency, const char* goal, const std::string& note) {
        Row row;
        row.figure = 7;
        row.name = std::string("longest ") + call + ", host callback 30 ms on every event text";
        row.value = Us(static_cast<double>(latency.Max()));
        row.reference = "plain 528 B copy (" + Fixed(copiesPerQuery, 2) + " a round), longest " + Us(copyMax);
        row.ratio = copyMax > 0 ? static_cast<double>(latency.Max()) / copyMax : -1;
        row.goal = goal;
        row.met = started && during > 0 ? YesNo(latency.Max() <= bound) : "-";
        row.note = "p99.9 " + Us(latency.Percentile(99.9)) +
                   "; calls of 100 us or more: " + std::to_string(latency.CountFrom(100000)) + " (copy " +
                   std::to_string(copy->CountFrom(100000)) + "); " + note;
        Emit(row);
    };
    longest("KRN_GetSyncPose_S", *pose, "<= copy's longest + 20 us",
            "copy p99.9 " + Us(copy->Percentile(99.9)) + "; " + context);
    longest("KRN_PollEventQueue_S", *poll, "<= copy's longest + 20 us (as the pose query)",
            std::to_string(events) + " events polled");
}

// ---- 3: start-up --------------------------------------------------------------

void FigureStartUp(DeviceServer& server, const Plan& plan) {
    // What start-up cannot do without, each measured between the start-ups
    // themselves so that all see the same machine: a thread start, the
    // loop's 6 ms pause as this machine sleeps it, and one bare exchange.
    Samples durations, firstReplies, threadStarts, sleeps, exchanges;
    int failures = 0;
    for (int i = 0; i < plan.startUps; ++i) {
        threadStarts.Add(OneThreadStart());
        sleeps.Add(OneSleep(6));
        double exchange = BareClient::OneExchange(server.Address());
        if (exchange >= 0) exchanges.Add(exchange);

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
    double limit = threadStarts.Median() + sleeps.Median() + 1.2 * exchanges.Median();
    Row row;
    row.figure = 3;
    row.name = "start-up: KRN_Init_S to 0, median of " + std::to_string(durations.Count());
    row.value = Ms(durations.Median());
    row.reference = "thread start + 6 ms sleep + 1.2 exchanges " + Ms(limit);
    row.ratio = limit > 0 ? durations.Median() / limit : -1;
    row.goal = "<= 1.0x limit";
    row.met = YesNo(durations.Count() > 0 && durations.Median() <= limit);
    row.note = "medians of " + std::to_string(threadStarts.Count()) + ", taken between the start-ups: thread start " +
               Ms(threadStarts.Median()) + ", 6 ms sleep " + Ms(sleeps.Median()) + ", bare exchange " +
               Ms(exchanges.Median()) + "; first reply sent " + Ms(firstReplies.Median()) +
               " after the call (median); start-up p90 " + Ms(durations.Percentile(90)) + ", max " +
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

// The benchmark links no command-line library (it builds without the
// tools), so its three options are read by hand; an unknown one is refused
// in the tools' words (tools/common/option_names.h).
const char kUsage[] =
    "usage: krn_bench [--quick | --smoke] [--only 1,2,...]\n"
    "  every figure against a baseline measured in the same run (bench/RESULTS.md)\n"
    "  --quick     shorter windows\n"
    "  --smoke     the shortest, to see that each figure runs\n"
    "  --only N,M  only these figures\n";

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
        } else if (arg == "-h" || arg == "--help") {
            std::printf("%s", kUsage);
            return 0;
        } else if (arg == "--only") {
            std::fprintf(stderr, "krn_bench: --only needs the figures' numbers (--only 1,2)\n%s", kUsage);
            return 2;
        } else {
            std::fprintf(stderr, "krn_bench: %s\n%s",
                         krncli::UnknownArguments({arg}, {"--quick", "--smoke", "--only", "--help"}).c_str(), kUsage);
            return 2;
        }
    }
    auto wanted = [&](int figure) { return only.empty() || only.count(figure) != 0; };

    std::string scope;
    bool countAllocations = StartAllocationCounting(&scope);
    std::string callScope;
    bool countCalls = StartSocketCallCounting(&callScope);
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

    if (wanted(1) || wanted(6) || wanted(5) || wanted(2) || wanted(7)) {
        if (StartSession(server)) {
            if (wanted(1) || wanted(6)) {
                Say("[1, 6] cycle rate and cost per cycle");
                FigureCycle(server, plan, basics, countAllocations, scope, countCalls, callScope);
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
            // Last in the session: it floods the loop with events.
            if (wanted(7)) {
                Say("[7] queries while the host's callback is slow");
                FigureSlowCallback(server, plan);
            }
            QuitAndWait();
        } else {
            for (int figure : {1, 2, 5, 6, 7}) {
                if (wanted(figure)) Missing(figure, "session", "KRN_Init_S failed");
            }
        }
    }
    if (wanted(3)) {
        Say("[3] start-up");
        FigureStartUp(server, plan);
    }
    if (wanted(4)) {
        Say("[4] shut-down");
        FigureShutDown(server, plan, basics);
    }
    server.Stop();
    return 0;
}
