// Sessions under the patterns of real host applications: a callback that
// hands each text to the host's own thread and waits for it, a shut-down from
// another thread in the middle of a start-up, two start-ups at once, a device
// that falls silent, and a callback replaced while the loop is inside it.
#include "session_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace sessiontest;
using krntest::Fault;
using Clock = std::chrono::steady_clock;

constexpr const char* kSilentPrefix = "device silent: ";
constexpr const char* kAnsweringText = "device answering again\n";

// The host's user-interface thread, as a GUI host has one: texts that other
// threads hand to it wait until it next pumps its queue; a text from the
// thread itself runs at once (as SendMessage to one's own window does).
class UiThread {
public:
    UiThread() : owner_(std::this_thread::get_id()) {}

    // The callback's body: on the UI thread at once, else queued and waited for.
    void Marshal(const std::string& text) {
        if (std::this_thread::get_id() == owner_) {
            Handle(text);
            return;
        }
        std::unique_lock<std::mutex> guard(mutex_);
        std::uint64_t ticket = ++posted_;
        queue_.push_back(text);
        changed_.notify_all();
        changed_.wait(guard, [&] { return handled_ >= ticket || closed_; });
    }

    // Runs what waits in the queue; the UI thread calls this between its
    // calls into the library, as a message loop would.
    void Pump(int forMs) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(forMs);
        std::unique_lock<std::mutex> guard(mutex_);
        while (Clock::now() < end) {
            while (!queue_.empty()) {
                std::string text = queue_.front();
                queue_.pop_front();
                guard.unlock();
                Handle(text);
                guard.lock();
                ++handled_;
                changed_.notify_all();
            }
            changed_.wait_until(guard, end, [&] { return !queue_.empty(); });
        }
    }

    // Lets every waiting text go (the test is over).
    void Close() {
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    std::size_t Waiting() {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<std::size_t>(posted_ - handled_);
    }

    std::vector<std::string> Handled() {
        std::lock_guard<std::mutex> guard(mutex_);
        return handledTexts_;
    }

private:
    void Handle(const std::string& text) {
        std::lock_guard<std::mutex> guard(textsMutex_);
        handledTexts_.push_back(text);
    }

    std::thread::id owner_;
    std::mutex mutex_;
    std::mutex textsMutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::vector<std::string> handledTexts_;
    std::uint64_t posted_ = 0;
    std::uint64_t handled_ = 0;
    bool closed_ = false;
};

UiThread* ui = nullptr;
void MarshallingCallback(const char* text) { ui->Marshal(text); }

class MarshallingHost : public testing::Test {
protected:
    void SetUp() override {
        ui = &ui_;
        SetPrintCallback(MarshallingCallback);
    }
    void TearDown() override {
        KRN_Quit_S();
        ui_.Close();
        SetPrintCallback(nullptr);
        ui = nullptr;
    }
    UiThread ui_;
};

// The loop's first "send failed" text waits for the thread that is inside
// start-up; start-up must give up after its wait all the same.
TEST_F(MarshallingHost, StartUpWithNoServerReturnsFourAfterItsWait) {
    std::string address = UnusedLoopbackAddress();
    ASSERT_FALSE(address.empty());
    Clock::time_point start = Clock::now();
    EXPECT_EQ(KRN_Init_S(KRN_MODE_NETWORK, address.c_str()), KRN_INIT_NO_REPLY);
    long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 5000) << "start-up waited for the host's callback";
    EXPECT_GE(ui_.Waiting(), 1u) << "the loop was not inside the callback, so this showed nothing";

    // Once the host pumps, the loop finishes its call and ends.
    Clock::time_point pumpEnd = Clock::now() + std::chrono::milliseconds(kFewCyclesMs);
    bool ended = false;
    while (!ended && Clock::now() < pumpEnd) {
        ui_.Pump(20);
        std::vector<std::string> handled = ui_.Handled();
        ended = !handled.empty() && handled.back() == kQuitText;
    }
    EXPECT_TRUE(ended) << "the loop did not end once its callback returned";
    std::vector<std::string> handled = ui_.Handled();
    for (std::size_t i = 0; i + 1 < handled.size(); ++i) EXPECT_TRUE(IsSendFailedText(handled[i])) << handled[i];
}

// Shut-down and at once start-up on the UI thread, while the old loop waits in
// the callback for that very thread: both return promptly, the new session
// runs, and the old loop touches nothing once its call has returned.
TEST_F(MarshallingHost, ShutDownThenStartUpWhileTheOldLoopWaitsForThisThread) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    // Every reply flags an event, so the loop is in the callback every cycle.
    server.SetReplyMaker([](const SyncRequest&, std::uint64_t exchange) {
        return krntest::WithEvent(krntest::MakeState(static_cast<int>(exchange % 50)),
                                  static_cast<std::int32_t>(exchange));
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    ASSERT_TRUE(krntest::WaitUntil([&] { return ui_.Waiting() >= 1; }, kFewCyclesMs));

    for (int round = 0; round < 5; ++round) {
        Clock::time_point start = Clock::now();
        KRN_Quit_S();
        std::int32_t result = KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str());
        long long elapsed = MillisecondsSince(start);
        EXPECT_EQ(result, KRN_INIT_OK) << "round " << round;
        EXPECT_LT(elapsed, 5000) << "round " << round << ": waited for the old loop's callback";
        // The new session's loop is itself in the callback by now; let the UI
        // thread run both loops' texts, as a host would between frames.
        ui_.Pump(30);
    }
    KRN_Quit_S();
    ui_.Pump(100);

    // Every loop ended, each once, and events came out in order, once each.
    EXPECT_TRUE(krntest::WaitUntil(
        [&] {
            ui_.Pump(10);
            std::size_t quits = 0;
            for (const std::string& t : ui_.Handled()) quits += t == kQuitText;
            return quits == 6;
        },
        kFewCyclesMs));
    // And the library is ready for the next session.
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    KRN_Quit_S();
    ui_.Pump(50);
}

// --- Shut-down from another thread during start-up --------------------------

// Shut-down comes from the server's thread just as the first reply has gone
// out (give or take a few milliseconds). Whatever start-up returns, no
// session outlives that shut-down, and the next start-up works.
TEST(CancelledStartUp, ShutDownAsTheFirstReplyLandsLeavesNoSession) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(5));
    int zeros = 0, fours = 0;
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        std::promise<void> quitDone;
        std::atomic<bool> armed{true};
        server.SetExchangeObserver([&](std::uint64_t, const krntest::Action&, bool whole) {
            if (!whole || !armed.exchange(false)) return;
            std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 4)));
            KRN_Quit_S();
            quitDone.set_value();
        });
        std::int32_t result = KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str());
        quitDone.get_future().wait();
        server.SetExchangeObserver(nullptr);
        EXPECT_TRUE(result == KRN_INIT_OK || result == KRN_INIT_NO_REPLY) << result;
        (result == KRN_INIT_OK ? zeros : fours)++;
        // Once that shut-down has returned, nothing is active.
        EXPECT_TRUE(QueriesAnswerZero()) << "round " << round << ": a session outlived the shut-down";
        ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK) << "round " << round;
        KRN_Quit_S();
    }
    std::printf("cancelled start-ups: %d returned 0 (then ended by the shut-down), %d returned 4\n", zeros, fours);
    EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, 2 * rounds)) << "a loop was left running";
    EXPECT_TRUE(NoFurtherConnections(server));
}

// --- Two start-ups at once --------------------------------------------------

TEST(ConcurrentStartUps, OneSessionStartsAndTheOtherGetsTwo) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(6));
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> ready{0};
        std::int32_t results[2] = {-1, -1};
        auto start = [&](int i) {
            ++ready;
            while (ready.load() < 2) {}
            results[i] = KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str());
        };
        std::thread a(start, 0), b(start, 1);
        a.join();
        b.join();
        int ok = (results[0] == KRN_INIT_OK) + (results[1] == KRN_INIT_OK);
        int busy = (results[0] == KRN_INIT_ALREADY_ACTIVE) + (results[1] == KRN_INIT_ALREADY_ACTIVE);
        EXPECT_EQ(ok, 1) << "round " << round << ": " << results[0] << ", " << results[1];
        EXPECT_EQ(busy, 1) << "round " << round << ": " << results[0] << ", " << results[1];
        KRN_Quit_S();
    }
    // One loop per round, and each ended.
    ASSERT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, rounds));
    EXPECT_TRUE(NoFurtherConnections(server)) << "a loop was left running";
    EXPECT_EQ(krntest::CountText(kQuitText), static_cast<std::size_t>(rounds));
}

// --- The loop owns its socket -----------------------------------------------

// Shut-down during a hanging exchange: the loop is woken, closes the
// connection itself and ends; nobody closed it under the loop. Shut-down
// comes as the hang begins, so a loop that was not woken would end only at
// the exchange's 1 s idle bound, twice the time allowed here.
TEST(LoopSocket, ShutDownWakesTheLoopFromAHangingExchange) {
    krntest::CaptureTexts();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(8));
    for (std::size_t round = 1; round <= 3; ++round) {
        server.SetDefault({Fault::None, 0, 0});
        ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK) << "round " << round;
        server.SetDefault({Fault::Hang, 0, 0});
        ASSERT_TRUE(server.WaitForHang(kFewCyclesMs));
        Clock::time_point quit = Clock::now();
        KRN_Quit_S();
        EXPECT_TRUE(krntest::WaitForText(kQuitText, kFewCyclesMs, round));
        EXPECT_LT(MillisecondsSince(quit), 500) << "round " << round << ": the loop was not woken";
        // The hanging exchange ended from the library's side: the server's
        // connection saw the close, and no further exchange began.
        std::uint64_t whole = server.WholeRepliesSent();
        EXPECT_TRUE(NoFurtherConnections(server));
        EXPECT_EQ(server.WholeRepliesSent(), whole);
    }
}

// --- A device that falls silent ----------------------------------------------

class SilentDevice : public testing::Test {
protected:
    void SetUp() override { krntest::CaptureTexts(); }
    void TearDown() override {
        KRN_Quit_S();
        krntest::WaitForText(kQuitText, kFewCyclesMs);
    }
    static bool AllDisconnected() {
        return KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET) == 0 &&
               KRN_IsDeviceConnected_S(KRN_DEVICE_CONTROLLER_0) == 0 &&
               KRN_IsDeviceConnected_S(KRN_DEVICE_CONTROLLER_1) == 0;
    }
};

// Accepts and never answers: after about a second the devices read as not
// connected (the other queries keep the last reply's values), one text says
// so; once the server answers again the session picks up by itself.
TEST_F(SilentDevice, HangingServerReadsAsDisconnectedAndRecovers) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    SimulatorState state = krntest::MakeState(9);
    state.headset.connected = state.controllers[0].status.connected = state.controllers[1].status.connected = 1;
    server.SetState(state);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    ASSERT_TRUE(ActiveSnapshotIs(state));

    Clock::time_point silentFrom = Clock::now();
    server.SetDefault({Fault::Hang, 0, 0});
    ASSERT_TRUE(krntest::WaitUntil([] { return AllDisconnected(); }, kFewCyclesMs)) << "still connected";
    EXPECT_GE(MillisecondsSince(silentFrom), 900) << "disconnected before the silence time";
    ASSERT_TRUE(krntest::WaitUntil([] { return CountTextsWithPrefix(kSilentPrefix) == 1; }, kFewCyclesMs));
    EXPECT_EQ(KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET), state.headset.degreeOfFreedom);
    EXPECT_EQ(KRN_GetDeviceBatteryPercentage_S(KRN_DEVICE_CONTROLLER_1), state.controllers[1].status.batteryPercentage);
    PoseRecord poses[3] = {};
    KRN_GetSyncPose_S(0, poses, 3);
    EXPECT_TRUE(krntest::SameBytes(poses, state.poses, sizeof poses)) << "the poses are the last reply's";

    // Each hanging exchange is given up, and the loop tries again.
    std::uint64_t exchanges = server.Exchanges();
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.Exchanges() >= exchanges + 2; }, kFewCyclesMs));
    EXPECT_EQ(CountTextsWithPrefix(kSilentPrefix), 1u) << "one text for the whole silence";

    SimulatorState back = krntest::MakeState(10);
    back.headset.connected = back.controllers[0].status.connected = back.controllers[1].status.connected = 1;
    server.SetState(back);
    server.SetDefault({Fault::None, 0, 0});
    server.ReleaseHangs();
    EXPECT_TRUE(krntest::WaitUntil([&] { return ActiveSnapshotIs(back); }, kFewCyclesMs));
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_CONTROLLER_0), 1);
    EXPECT_TRUE(krntest::WaitForText(kAnsweringText, kFewCyclesMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(krntest::CountText(kAnsweringText), 1u);
    EXPECT_EQ(CountTextsWithPrefix(kSilentPrefix), 1u);
}

// The exchange bound holds both ways: a hung exchange is closed after about
// a second (not before, or a slow first reply would be lost; not much
// after, or a silent device would hold the loop), and connected reads 0
// within 1.5 s of the last whole reply.
TEST_F(SilentDevice, AHungExchangeIsClosedAfterAboutASecond) {
    const Clock::time_point base = Clock::now();
    std::atomic<bool> hangNext{false};
    std::atomic<long long> hungFromMs{-1}, closedAtMs{-1};
    std::atomic<std::uint64_t> hung{~std::uint64_t{0}};
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::MakeState(18));
    server.SetActionMaker([&](std::uint64_t exchange) {
        if (!hangNext.exchange(false)) return krntest::Action{Fault::None, 0, 0};
        hung = exchange;
        hungFromMs = MillisecondsSince(base);
        return krntest::Action{Fault::Hang, 0, 0};
    });
    server.SetExchangeObserver([&](std::uint64_t exchange, const krntest::Action&, bool) {
        if (exchange == hung.load()) closedAtMs = MillisecondsSince(base);
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);

    hangNext = true;
    // The loop asked for the hanging exchange right after its last whole reply.
    ASSERT_TRUE(krntest::WaitUntil([&] { return hungFromMs.load() >= 0; }, kFewCyclesMs));
    ASSERT_TRUE(krntest::WaitUntil([] { return AllDisconnected(); }, kFewCyclesMs));
    EXPECT_LT(MillisecondsSince(base) - hungFromMs.load(), 1500) << "connected still 1 after 1.5 s";
    ASSERT_TRUE(krntest::WaitUntil([&] { return closedAtMs.load() >= 0; }, kFewCyclesMs)) << "never closed";
    long long heldMs = closedAtMs.load() - hungFromMs.load();
    EXPECT_GE(heldMs, 900) << "given up before the idle bound";
    EXPECT_LT(heldMs, 1500) << "held " << heldMs << " ms: the idle bound is 1 s";
    server.SetActionMaker(nullptr);
    server.SetExchangeObserver(nullptr);
}

// Short runs of failed cycles (resets, cut replies, refused connects) don't
// make a device silent: no text, and the connected flags stay as sent.
TEST_F(SilentDevice, ShortRunsOfFailuresChangeNothing) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    SimulatorState state = krntest::MakeState(11);
    state.headset.connected = 1;
    server.SetState(state);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    for (krntest::Action fault : {krntest::Action{Fault::Reset, 0, 0}, krntest::Action{Fault::CloseEarly, 100, 0},
                                  krntest::Action{Fault::CloseEarly, 0, 0}}) {
        std::uint64_t whole = server.WholeRepliesSent();
        server.Script(std::vector<krntest::Action>(10, fault));
        EXPECT_TRUE(krntest::WaitUntil([&] { return server.WholeRepliesSent() > whole + 3; }, kFewCyclesMs));
        EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 1);
    }
    EXPECT_EQ(CountTextsWithPrefix(kSilentPrefix), 0u);
    EXPECT_EQ(krntest::CountText(kAnsweringText), 0u);
}

// The connected query judges the age of the last whole reply itself, so
// whatever holds the loop up can't keep old state reading as fresh; the
// loop's two texts follow once it is back, in their order.
class HeldUpLoop : public SilentDevice {
protected:
    // The texts from the first that starts with `prefix` on.
    static std::vector<std::string> TextsFrom(const std::string& prefix) {
        std::vector<std::string> texts = krntest::Texts();
        std::size_t at = 0;
        while (at < texts.size() && !StartsWith(texts[at], prefix)) ++at;
        return std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(at), texts.end());
    }
    // What the device says once the hold is over: a byte of 2, which only
    // its reply can give.
    static SimulatorState Back() {
        SimulatorState back = krntest::MakeState(16);
        back.headset.connected = back.controllers[0].status.connected = back.controllers[1].status.connected = 2;
        return back;
    }
};

// A host's text handler blocks for 3 s (a synchronous post to a busy
// window) on the event text, right after the reply that flagged it.
TEST_F(HeldUpLoop, ACallbackThatBlocksThreeSecondsLetsConnectedTurnZero) {
    const SimulatorState state = krntest::MakeState(15);
    const SimulatorState back = Back();
    std::atomic<bool> flagEvent{false}, held{false};
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetReplyMaker([&](const SyncRequest&, std::uint64_t) {
        return flagEvent.exchange(false) ? krntest::WithEvent(state, 7) : held.load() ? back : state;
    });
    Clock::time_point heldFrom{};
    std::atomic<bool> holding{false};
    krntest::CaptureTexts([&](const std::string& text) {
        if (text != EventText(7)) return;
        heldFrom = Clock::now();
        held = true;
        holding = true;
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    ASSERT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 1);

    flagEvent = true;
    ASSERT_TRUE(krntest::WaitUntil([&] { return holding.load(); }, kFewCyclesMs));
    // The reply that flagged the event was applied just before its text.
    ASSERT_TRUE(krntest::WaitUntil([] { return AllDisconnected(); }, 2500)) << "still connected while held up";
    long long at = MillisecondsSince(heldFrom);
    EXPECT_LT(at, 1500) << "connected turned 0 only " << at << " ms after the last whole reply";
    EXPECT_GE(at, 900) << "connected turned 0 before the silence time";
    EXPECT_EQ(KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET), state.headset.degreeOfFreedom);

    // Back from the callback: first the silence is said, then the next whole
    // reply ends it, with the device's own value.
    ASSERT_TRUE(krntest::WaitForText(kAnsweringText, kFewCyclesMs));
    EXPECT_GE(MillisecondsSince(heldFrom), 2900) << "the callback was cut short";
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 2);
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_CONTROLLER_1), 2);
    std::vector<std::string> after = TextsFrom(kEventPrefix);
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after[0], EventText(7));
    EXPECT_TRUE(StartsWith(after[1], kSilentPrefix)) << after[1];
    EXPECT_EQ(after[2], kAnsweringText);
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(CountTextsWithPrefix(kSilentPrefix), 1u);
    EXPECT_EQ(krntest::CountText(kAnsweringText), 1u);
    KRN_Quit_S();
    krntest::CaptureTexts();
}

struct Trickle {
    const char* name;
    std::size_t bytes;  // per piece, 400 ms apart
    bool endsWhole;     // the trickled reply comes in whole before the 5 s bound
};
void PrintTo(const Trickle& c, std::ostream* os) { *os << c.name; }

class TricklingReply : public HeldUpLoop, public testing::WithParamInterface<Trickle> {};

// A reply comes in a piece every 400 ms: never a second without a sign of
// life, so the exchange goes on, up to its 5 s bound. Connected turns 0 a
// second after the last whole reply all the same.
TEST_P(TricklingReply, LetsConnectedTurnZeroAndTheTextsFollowInOrder) {
    const SimulatorState state = krntest::MakeState(17);
    const SimulatorState back = Back();
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::atomic<bool> trickleNext{false};
    std::atomic<std::uint64_t> trickled{kNone};
    std::atomic<long long> trickleFromMs{0};
    const Clock::time_point base = Clock::now();
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetActionMaker([&](std::uint64_t exchange) {
        if (!trickleNext.exchange(false)) return krntest::Action{Fault::None, 0, 0};
        trickleFromMs = MillisecondsSince(base);
        trickled = exchange;
        return krntest::Action{Fault::Pieces, GetParam().bytes, 400};
    });
    server.SetReplyMaker(
        [&](const SyncRequest&, std::uint64_t exchange) { return exchange >= trickled.load() ? back : state; });
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    ASSERT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 1);

    trickleNext = true;
    ASSERT_TRUE(krntest::WaitUntil([&] { return trickled.load() != kNone; }, kFewCyclesMs));
    // The loop asked for this exchange after applying the last whole reply.
    ASSERT_TRUE(krntest::WaitUntil([] { return AllDisconnected(); }, 4000)) << "still connected";
    long long at = MillisecondsSince(base) - trickleFromMs.load();
    EXPECT_LT(at, 1500) << "connected turned 0 only " << at << " ms after the last whole reply";
    EXPECT_EQ(KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET), state.headset.degreeOfFreedom);

    ASSERT_TRUE(krntest::WaitForText(kAnsweringText, kFewCyclesMs));
    long long answered = MillisecondsSince(base) - trickleFromMs.load();
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 2) << "not the device's value";
    PoseRecord poses[3] = {};
    KRN_GetSyncPose_S(0, poses, 3);
    EXPECT_TRUE(krntest::SameBytes(poses, back.poses, sizeof poses));
    std::vector<std::string> after = TextsFrom(kSilentPrefix);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[1], kAnsweringText);
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(CountTextsWithPrefix(kSilentPrefix), 1u);
    EXPECT_EQ(krntest::CountText(kAnsweringText), 1u);
    if (GetParam().endsWhole) {
        EXPECT_LT(answered, 4500) << "the trickled reply itself was to end the silence";
    } else {
        EXPECT_GE(answered, 3000) << "the trickle was to hold the exchange beyond its idle bound";
    }
}

INSTANTIATE_TEST_SUITE_P(Server, TricklingReply,
                         testing::Values(Trickle{"AByteEvery400Ms", 1, false},
                                         Trickle{"WholeAfterNearlyThreeSeconds", 91, true}),
                         [](const testing::TestParamInfo<Trickle>& info) { return std::string(info.param.name); });

// --- Replacing the callback --------------------------------------------------

std::atomic<bool> slowInside{false};
std::atomic<bool> slowFinished{false};
std::atomic<int> slowCalls{0};
void SlowCallback(const char* text) {
    if (std::string(text).rfind(kEventPrefix, 0) != 0) return;
    ++slowCalls;
    slowInside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slowFinished = true;
    slowInside = false;
}
void QuietCallback(const char*) {}

// A host frees its callback right after replacing it: the replacement must
// not return while the loop is still inside the old one.
TEST(CallbackReplacement, ReturnsOnlyOnceTheFormerCallbackIsNoLongerRunning) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::WithEvent(krntest::MakeState(12), 1));
    SetPrintCallback(SlowCallback);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    for (int round = 0; round < 3; ++round) {
        SetPrintCallback(SlowCallback);
        ASSERT_TRUE(krntest::WaitUntil([] { return slowInside.load(); }, kFewCyclesMs));
        slowFinished = false;
        SetPrintCallback(QuietCallback);
        EXPECT_TRUE(slowFinished.load()) << "round " << round << ": returned while the old callback ran";
        EXPECT_FALSE(slowInside.load());
    }
    KRN_Quit_S();
    SetPrintCallback(nullptr);
}

// One delivery is held in the callback while two setters wait behind it;
// when it ends, both return, with no further text to end another delivery
// (run with the end of a delivery waking one waiting setter in place of
// all, the second stayed blocked).
std::atomic<bool> holdDelivery{false};
std::atomic<bool> deliveryHeld{false};
void HoldingCallback(const char*) {
    deliveryHeld = true;
    while (holdDelivery.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    deliveryHeld = false;
}

TEST(CallbackReplacement, TwoSettersBehindOneHeldDeliveryBothReturnWhenItEnds) {
    SetPrintCallback(HoldingCallback);
    holdDelivery = true;
    // Shut-down without a session only delivers its text: one delivery.
    std::thread delivering([] { KRN_Quit_S(); });
    ASSERT_TRUE(krntest::WaitUntil([] { return deliveryHeld.load(); }, kFewCyclesMs));
    auto first = std::async(std::launch::async, [] { SetPrintCallback(QuietCallback); });
    auto second = std::async(std::launch::async, [] { SetPrintCallback(nullptr); });
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(kQuietMs)), std::future_status::timeout)
        << "a setter returned while the callback it replaced ran";
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    holdDelivery = false;
    delivering.join();
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(kFewCyclesMs)), std::future_status::ready);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(kFewCyclesMs)), std::future_status::ready);
    // A further delivery ends a setter left waiting, so that the test ends
    // either way.
    SetPrintCallback(QuietCallback);
    KRN_Quit_S();
    SetPrintCallback(nullptr);
    first.wait();
    second.wait();
}

// From inside the callback, the replacement must not wait for itself.
std::atomic<bool> replacedFromInside{false};
void ReplacingCallback(const char* text) {
    if (std::string(text).rfind(kEventPrefix, 0) != 0) return;
    SetPrintCallback(QuietCallback);
    replacedFromInside = true;
}

TEST(CallbackReplacement, FromInsideTheCallbackDoesNotWaitForItself) {
    krntest::TestServer server;
    ASSERT_TRUE(server.StartOnOwnLoopback());
    server.SetState(krntest::WithEvent(krntest::MakeState(13), 2));
    SetPrintCallback(ReplacingCallback);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    EXPECT_TRUE(krntest::WaitUntil([] { return replacedFromInside.load(); }, kFewCyclesMs));
    // The loop goes on cycling: it was not stuck in its own callback.
    std::uint64_t whole = server.WholeRepliesSent();
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.WholeRepliesSent() > whole + 3; }, kFewCyclesMs));
    KRN_Quit_S();
    SetPrintCallback(nullptr);
}

// --- Replacing the callback from several threads at once ---------------------

// Each setter installs callbacks of its own from a pool, each once per batch.
// A callback whose store is known to come before a setter's store (it was
// called, or its own setter had returned, before that setter began) is retired
// when that setter returns: a call of it that is still running then, or starts
// later, is a violation.
constexpr int kPoolPerSetter = 16;
constexpr int kPool = 2 * kPoolPerSetter;

struct ReplacementLedger {
    std::atomic<bool> called[kPool];
    std::atomic<bool> returned[kPool];
    std::atomic<bool> retired[kPool];
    std::atomic<int> violations{0};
    std::atomic<long> calls{0};

    void Reset() {
        for (int i = 0; i < kPool; ++i) {
            called[i] = false;
            returned[i] = false;
            retired[i] = false;
        }
    }
};
ReplacementLedger ledger;

template <int I>
void PoolCallback(const char*) {
    ledger.called[I] = true;
    ++ledger.calls;
    // Long enough for replacements to overlap the call.
    Clock::time_point until = Clock::now() + std::chrono::microseconds(20);
    while (Clock::now() < until) {}
    if (ledger.retired[I].load()) ++ledger.violations;
}

template <int... I>
std::array<PrintCallback, sizeof...(I)> MakePool(std::integer_sequence<int, I...>) {
    return {{&PoolCallback<I>...}};
}
const std::array<PrintCallback, kPool> pool = MakePool(std::make_integer_sequence<int, kPool>{});

// The setters meet between batches.
class Meeting {
public:
    explicit Meeting(int parties) : parties_(parties) {}
    void Wait() {
        std::unique_lock<std::mutex> guard(mutex_);
        std::uint64_t round = round_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++round_;
            changed_.notify_all();
            return;
        }
        changed_.wait(guard, [&] { return round_ != round; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int parties_;
    int arrived_ = 0;
    std::uint64_t round_ = 0;
};

TEST(CallbackReplacement, NoReplacedCallbackRunsAfterItsSetterReturnsWhateverOtherSettersDo) {
    constexpr int kBatches = 250;  // 4000 replacements per setter, at least
    // Calls of the pool's callbacks it takes to show anything. The batches go
    // on until they have been seen, however slowly the deliverers run (under
    // Wine on a loaded machine, 250 batches saw 300 to 500), within a bound
    // that only a hung library reaches.
    constexpr int kCallsToShowAnything = 1000;
    constexpr auto kBound = std::chrono::seconds(30);
    for (int setters : {1, 2}) {
        SCOPED_TRACE(std::to_string(setters) + " setters");
        ledger.Reset();
        ledger.violations = 0;
        ledger.calls = 0;
        SetPrintCallback(QuietCallback);
        // Six threads delivering texts: shut-down without a session only
        // delivers its text.
        std::atomic<bool> delivering{true};
        std::vector<std::thread> deliverers;
        for (int i = 0; i < 6; ++i) {
            deliverers.emplace_back([&] {
                while (delivering.load()) KRN_Quit_S();
            });
        }
        Meeting meeting(setters);
        std::atomic<bool> goOn{true};
        const auto start = std::chrono::steady_clock::now();
        auto setter = [&](int s) {
            for (int batch = 0; goOn.load(); ++batch) {
                for (int i = 0; i < kPoolPerSetter; ++i) {
                    int k = s * kPoolPerSetter + i;
                    bool older[kPool];
                    for (int j = 0; j < kPool; ++j) older[j] = j != k && (ledger.returned[j] || ledger.called[j]);
                    SetPrintCallback(pool[k]);
                    for (int j = 0; j < kPool; ++j) {
                        if (older[j]) ledger.retired[j] = true;
                    }
                    ledger.returned[k] = true;
                }
                meeting.Wait();
                if (s == 0) {
                    // Every callback of the batch is replaced by this one.
                    SetPrintCallback(QuietCallback);
                    ledger.Reset();
                    bool seen = batch + 1 >= kBatches && ledger.calls.load() > kCallsToShowAnything;
                    goOn = !seen && std::chrono::steady_clock::now() - start < kBound;
                }
                meeting.Wait();
            }
        };
        std::vector<std::thread> setterThreads;
        for (int s = 0; s < setters; ++s) setterThreads.emplace_back(setter, s);
        for (std::thread& t : setterThreads) t.join();
        SetPrintCallback(nullptr);
        delivering = false;
        for (std::thread& t : deliverers) t.join();
        EXPECT_EQ(ledger.violations.load(), 0) << "calls of replaced callbacks after their setter returned";
        EXPECT_GT(ledger.calls.load(), kCallsToShowAnything) << "too few calls to show anything within the bound";
    }
}

}  // namespace
