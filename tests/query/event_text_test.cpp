// Calls into the library from the host's callback while it handles
// "new event happen! type = %d": that text arrives on the receive thread while
// the thread applies the reply, and the calls must neither wait for that
// thread nor answer anything but the truth.
#include "live_session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using querytest::Bits;
using querytest::LiveSession;

// What the callback saw, published to the test thread through `done`.
struct SeenFromCallback {
    PoseRecord poses[3];
    std::uint8_t button = 0, touch = 0, connected = 0;
    AxisValue axis{};
    std::int32_t degreeOfFreedom = 0;
    float battery = 0.0f;
    std::uint32_t nameLength = 0;
    char name[64] = {};
    std::uint8_t firstPoll = 0, secondPoll = 0;
    EventRecord polled{};
    std::int32_t init = -1;
    std::uint8_t connectedAfterQuit = 0xFF;
    std::atomic<bool> done{false};
};

class EventText : public LiveSession {
protected:
    void TearDown() override {
        krntest::CaptureTexts();  // the hook refers to this fixture
        LiveSession::TearDown();
    }

    // Runs `calls` on the thread that delivers `text`, once.
    void OnText(const std::string& text, std::function<void()> calls) {
        krntest::CaptureTexts([this, text, calls](const std::string& delivered) {
            if (delivered != text || seen.done.load()) return;
            calls();
            seen.done.store(true);
        });
    }

    SeenFromCallback seen;
};

SimulatorState Announcing(std::int32_t type, std::uint32_t seed) {
    SimulatorState state = krntest::MakeState(seed, 0);
    state.eventPending = 1;
    state.event.type = type;
    return state;
}

TEST_F(EventText, QueriesAndPollingAnswerTrulyFromTheEventText) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    OnText("new event happen! type = 42", [this] {
        KRN_GetSyncPose_S(0, seen.poses, 3);
        seen.button = KRN_GetInputButtonState_S(KRN_DEVICE_CONTROLLER_0, 16);
        seen.touch = KRN_GetInputTouchState_S(KRN_DEVICE_CONTROLLER_1, 17);
        seen.axis = KRN_GetInputAnalogAxis_S(KRN_DEVICE_CONTROLLER_0, 16);
        seen.connected = KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET);
        seen.degreeOfFreedom = KRN_GetDegreeOfFreedom_S(KRN_DEVICE_CONTROLLER_1);
        seen.battery = KRN_GetDeviceBatteryPercentage_S(KRN_DEVICE_CONTROLLER_0);
        seen.nameLength =
            KRN_GetParameters_S(KRN_DEVICE_CONTROLLER_1, KRN_KEY_RENDER_MODEL_NAME, seen.name, sizeof seen.name);
        seen.firstPoll = KRN_PollEventQueue_S(&seen.polled);
        EventRecord another;
        seen.secondPoll = KRN_PollEventQueue_S(&another);
        seen.init = KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str());
    });

    // An older event, then the one whose text the callback answers. Every
    // field of the second reply differs from the first.
    SimulatorState older = Announcing(41, 2);
    SimulatorState announcing = Announcing(42, 3);
    announcing.controllers[0].pressed[10] = 2;
    announcing.controllers[1].touched[1] = 255;
    announcing.headset.connected = 3;
    std::strcpy(announcing.controllers[1].renderModelName, "announced_model");
    ASSERT_TRUE(Send({older, announcing}));
    ASSERT_TRUE(krntest::WaitUntil([&] { return seen.done.load(); }, querytest::kWaitMs));

    // The answers are those of the reply being applied.
    EXPECT_TRUE(krntest::SameBytes(seen.poses, announcing.poses, sizeof seen.poses));
    EXPECT_EQ(seen.button, 2);
    EXPECT_EQ(seen.touch, 255);
    EXPECT_EQ(Bits(seen.axis.x), Bits(announcing.controllers[0].axes[0].x));
    EXPECT_EQ(Bits(seen.axis.y), Bits(announcing.controllers[0].axes[0].y));
    EXPECT_EQ(seen.connected, 3);
    EXPECT_EQ(seen.degreeOfFreedom, announcing.controllers[1].status.degreeOfFreedom);
    EXPECT_EQ(Bits(seen.battery), Bits(announcing.controllers[0].status.batteryPercentage));
    EXPECT_EQ(seen.nameLength, 15u);
    EXPECT_STREQ(seen.name, "announced_model");
    // Polling there takes the older records, not the announced one, and a
    // session is already running.
    EXPECT_EQ(seen.firstPoll, 1);
    EXPECT_TRUE(krntest::SameBytes(&seen.polled, &older.event, sizeof seen.polled));
    EXPECT_EQ(seen.secondPoll, 0);
    EXPECT_EQ(seen.init, KRN_INIT_ALREADY_ACTIVE);

    // The loop went on: the announced record is there and later replies apply.
    EventRecord record;
    ASSERT_EQ(KRN_PollEventQueue_S(&record), 1);
    EXPECT_TRUE(krntest::SameBytes(&record, &announcing.event, sizeof record));
    EXPECT_EQ(KRN_PollEventQueue_S(&record), 0);
    SimulatorState later = krntest::MakeState(4, 0);
    later.headset.connected = 9;
    ASSERT_TRUE(Apply(later));
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 9);
}

// Records are numbered from load, so the mark of the announced record
// counts the ones taken before it: with an earlier record taken first,
// polling from the text still takes the older record of the pair and
// refuses the announced one (run with the mark leaving out the records
// taken, the first poll there refused the older record).
TEST_F(EventText, PollingFromTheTextAfterAnEarlierRecordWasTakenStillTakesTheOlderOne) {
    ASSERT_TRUE(Begin(krntest::MakeState(5, 0)));
    SimulatorState earlier = Announcing(40, 6);
    ASSERT_TRUE(Send({earlier}));
    EventRecord record;
    ASSERT_EQ(KRN_PollEventQueue_S(&record), 1);
    EXPECT_TRUE(krntest::SameBytes(&record, &earlier.event, sizeof record));

    OnText("new event happen! type = 42", [this] {
        seen.firstPoll = KRN_PollEventQueue_S(&seen.polled);
        EventRecord another;
        seen.secondPoll = KRN_PollEventQueue_S(&another);
    });
    SimulatorState older = Announcing(41, 7);
    SimulatorState announcing = Announcing(42, 8);
    ASSERT_TRUE(Send({older, announcing}));
    ASSERT_TRUE(krntest::WaitUntil([&] { return seen.done.load(); }, querytest::kWaitMs));
    EXPECT_EQ(seen.firstPoll, 1);
    EXPECT_TRUE(krntest::SameBytes(&seen.polled, &older.event, sizeof seen.polled));
    EXPECT_EQ(seen.secondPoll, 0);
    ASSERT_EQ(KRN_PollEventQueue_S(&record), 1);
    EXPECT_TRUE(krntest::SameBytes(&record, &announcing.event, sizeof record));
}

TEST_F(EventText, QuitFromTheEventTextEndsTheSession) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    std::size_t quits = krntest::CountText("receive thread Quit!");
    OnText("new event happen! type = 77", [this] {
        KRN_Quit_S();
        seen.connectedAfterQuit = KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET);
    });
    SimulatorState announcing = Announcing(77, 5);
    feed.Queue({announcing});
    ASSERT_TRUE(krntest::WaitUntil([&] { return seen.done.load(); }, querytest::kWaitMs));
    EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", querytest::kWaitMs, quits + 1));
    EXPECT_EQ(seen.connectedAfterQuit, 0);
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 0);
    EXPECT_EQ(KRN_PollEventQueue_S(nullptr), 0);

    // A new session starts normally and finds the record announced then.
    ASSERT_TRUE(Begin(krntest::MakeState(6, 0)));
    EventRecord record;
    ASSERT_EQ(KRN_PollEventQueue_S(&record), 1);
    EXPECT_TRUE(krntest::SameBytes(&record, &announcing.event, sizeof record));
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 1);
}

constexpr const char* kEventPrefix = "new event happen! type = ";

// Another host thread that the callback asks to poll, and waits for, while it
// handles the text: the record announced is already queued for that thread.
TEST_F(EventText, AnotherThreadPollingDuringTheTextGetsTheAnnouncedRecord) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, answered = false, stop = false;
    std::uint8_t helperResult = 0;
    EventRecord helperRecord{};
    std::thread helper([&] {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return asked || stop; });
        if (stop) return;
        helperResult = KRN_PollEventQueue_S(&helperRecord);
        answered = true;
        changed.notify_all();
    });
    bool helperDone = false;
    OnText("new event happen! type = 63", [&] {
        std::unique_lock<std::mutex> guard(mutex);
        asked = true;
        changed.notify_all();
        helperDone = changed.wait_for(guard, std::chrono::milliseconds(querytest::kWaitMs), [&] { return answered; });
        guard.unlock();
        seen.firstPoll = KRN_PollEventQueue_S(&seen.polled);
    });

    SimulatorState announcing = Announcing(63, 7);
    ASSERT_TRUE(Send({announcing}));
    ASSERT_TRUE(krntest::WaitUntil([&] { return seen.done.load(); }, querytest::kWaitMs));
    {
        std::lock_guard<std::mutex> guard(mutex);
        stop = true;
        changed.notify_all();
    }
    helper.join();
    EXPECT_TRUE(helperDone);
    EXPECT_EQ(helperResult, 1);
    EXPECT_TRUE(krntest::SameBytes(&helperRecord, &announcing.event, sizeof helperRecord));
    // Taken once: neither the callback nor a later poll finds it again.
    EXPECT_EQ(seen.firstPoll, 0);
    EventRecord record;
    EXPECT_EQ(KRN_PollEventQueue_S(&record), 0);
}

// Every reply flags an event of its own type; the callback polls up to four
// times from each event text while four host threads poll in a loop. Whoever
// takes a record, each is taken exactly once, and the callback never takes
// the one its text announces.
TEST_F(EventText, PollingFromTheTextWhileOtherThreadsPollTakesEachRecordOnce) {
    ASSERT_TRUE(Begin(krntest::MakeState(1, 0)));
    std::mutex mutex;
    std::map<std::int32_t, int> taken;  // type -> times taken
    std::vector<std::int32_t> announced;
    int ownTaken = 0;
    auto note = [&](const EventRecord& record) {
        std::lock_guard<std::mutex> guard(mutex);
        ++taken[record.type];
    };
    krntest::CaptureTexts([&](const std::string& text) {
        if (text.rfind(kEventPrefix, 0) != 0) return;
        std::int32_t type = std::atoi(text.c_str() + std::strlen(kEventPrefix));
        {
            std::lock_guard<std::mutex> guard(mutex);
            announced.push_back(type);
        }
        // Four polls whatever each returns: the announced record may be taken
        // by another thread between any two of them.
        for (int i = 0; i < 4; ++i) {
            EventRecord record;
            if (KRN_PollEventQueue_S(&record) == 0) continue;
            note(record);
            if (record.type == type) ++ownTaken;
        }
    });
    // Types 1000 and up, one per exchange, so that each record is told apart.
    std::atomic<bool> flagEvents{true};
    server.SetReplyMaker([&](const SyncRequest&, std::uint64_t exchange) {
        SimulatorState state = krntest::MakeState(2, 0);
        if (flagEvents.load()) state = Announcing(static_cast<std::int32_t>(1000 + exchange), 2);
        return state;
    });

    std::atomic<bool> polling{true};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i) {
        pollers.emplace_back([&] {
            while (polling.load()) {
                EventRecord record;
                if (KRN_PollEventQueue_S(&record) != 0) {
                    note(record);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Replies without events from now on; once one has been applied, every
    // event text has been handled and the rest is in the queue.
    flagEvents.store(false);
    std::uint64_t exchanges = server.Exchanges();
    EXPECT_TRUE(krntest::WaitUntil([&] { return server.Exchanges() >= exchanges + 3; }, querytest::kWaitMs));
    polling.store(false);
    for (std::thread& poller : pollers) poller.join();
    EventRecord record;
    while (KRN_PollEventQueue_S(&record) != 0) note(record);
    krntest::CaptureTexts();
    server.SetReplyMaker([this](const SyncRequest&, std::uint64_t exchange) { return feed.Next(exchange); });

    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_GT(announced.size(), 50u) << "too few events to show anything";
    EXPECT_EQ(ownTaken, 0) << "the callback took the record its own text announced";
    std::size_t takenTotal = 0;
    for (const auto& entry : taken) takenTotal += static_cast<std::size_t>(entry.second);
    EXPECT_EQ(takenTotal, announced.size());
    for (std::int32_t type : announced) {
        auto found = taken.find(type);
        EXPECT_TRUE(found != taken.end() && found->second == 1)
            << "type " << type << " taken " << (found == taken.end() ? 0 : found->second) << " times";
    }
}

}  // namespace
