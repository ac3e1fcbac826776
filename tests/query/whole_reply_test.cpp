// Queries that run while the loop applies replies at full rate see one whole
// reply: the server writes one counter into every field of each reply, so a
// result that mixes two replies shows as two different counters.
#include "live_session.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

using querytest::Bits;

// Four nonzero bytes that differ from one exchange to the next; as a float a
// plain normal number, so nothing about it is special.
std::uint32_t Counter(std::uint64_t exchange) {
    std::uint32_t low = 1 + static_cast<std::uint32_t>(exchange % 255);
    std::uint32_t high = 1 + static_cast<std::uint32_t>((exchange / 255) % 255);
    return 0x41200000u | (high << 8) | low;
}

SimulatorState CounterState(std::uint64_t exchange) {
    SimulatorState state;
    std::uint32_t word = Counter(exchange);
    auto* words = reinterpret_cast<std::uint32_t*>(&state);
    for (std::size_t i = 0; i < sizeof state / 4; ++i) words[i] = word;
    for (PoseRecord& pose : state.poses) pose.originModel = 0;
    state.eventPending = 0;
    return state;
}

constexpr std::size_t kWordsPerPose = sizeof(PoseRecord) / 4;
constexpr std::size_t kOriginWord = offsetof(PoseRecord, originModel) / 4;

class WholeReply : public testing::Test {
protected:
    void SetUp() override {
        krntest::CaptureTexts();
        ASSERT_TRUE(server.StartOnOwnLoopback());
        server.SetReplyMaker([](const SyncRequest&, std::uint64_t exchange) { return CounterState(exchange); });
    }
    void TearDown() override {
        std::size_t quits = krntest::CountText("receive thread Quit!");
        KRN_Quit_S();
        if (started) {
            EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", querytest::kWaitMs, quits + 1));
        }
        server.Stop();
    }
    krntest::TestServer server;
    bool started = false;
};

struct Findings {
    std::uint64_t calls = 0;
    std::uint64_t mixed = 0;
    std::set<std::uint32_t> counters;
};

TEST_F(WholeReply, NoQueryMixesTwoReplies) {
    // No second try: a 4 from a server that answers is a fault.
    ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server.Address().c_str()), KRN_INIT_OK);
    started = true;

    std::atomic<bool> stop{false};
    Findings poses, axes, names;
    std::thread poseReader([&] {
        PoseRecord copy[3];
        while (!stop.load()) {
            KRN_GetSyncPose_S(0, copy, 3);
            const auto* words = reinterpret_cast<const std::uint32_t*>(copy);
            std::uint32_t first = words[0];
            for (std::size_t i = 0; i < 3 * kWordsPerPose; ++i) {
                if (i % kWordsPerPose != kOriginWord && words[i] != first) {
                    ++poses.mixed;
                    break;
                }
            }
            poses.counters.insert(first);
            ++poses.calls;
        }
    });
    std::thread axisReader([&] {
        const std::int32_t inputs[2][2] = {{KRN_DEVICE_CONTROLLER_0, 16}, {KRN_DEVICE_CONTROLLER_1, 17}};
        for (std::uint64_t n = 0; !stop.load(); ++n) {
            const std::int32_t* input = inputs[n % 2];
            AxisValue axis = KRN_GetInputAnalogAxis_S(input[0], input[1]);
            if (Bits(axis.x) != Bits(axis.y)) ++axes.mixed;
            axes.counters.insert(Bits(axis.x));
            ++axes.calls;
        }
    });
    std::thread nameReader([&] {
        char name[64];
        while (!stop.load()) {
            std::uint32_t length =
                KRN_GetParameters_S(KRN_DEVICE_CONTROLLER_1, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name);
            std::uint32_t word;
            std::memcpy(&word, name, 4);
            bool whole = length == 32;
            for (std::size_t i = 0; whole && i < 32; i += 4) whole = std::memcmp(name + i, &word, 4) == 0;
            if (!whole) ++names.mixed;
            names.counters.insert(word);
            ++names.calls;
        }
    });

    // Several hundred replies applied while the readers run.
    std::uint64_t start = server.Exchanges();
    bool enough = krntest::WaitUntil([&] { return server.Exchanges() >= start + 300; }, 60000);
    stop = true;
    poseReader.join();
    axisReader.join();
    nameReader.join();
    ASSERT_TRUE(enough);

    for (const Findings* f : {&poses, &axes, &names}) {
        EXPECT_EQ(f->mixed, 0u) << "of " << f->calls << " calls";
        // The readers really overlapped with changing replies.
        EXPECT_GE(f->counters.size(), 2u);
    }
}

}  // namespace
