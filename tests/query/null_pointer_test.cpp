// Null pointers where the host owes a record, an array or a key: the library
// refuses them with the zero value and changes nothing.
#include "live_session.h"

namespace {

class NullPointers : public querytest::LiveSession {};

TEST_F(NullPointers, AreRefusedWithTheZeroValue) {
    SimulatorState state = krntest::MakeState(71, 0);
    ASSERT_TRUE(Begin(state));
    EventRecord event = state.event;
    event.type = 5;
    SimulatorState withEvent = state;
    withEvent.eventPending = 1;
    withEvent.event = event;
    ASSERT_TRUE(Send({withEvent}));

    // Polling into no record takes nothing: the record is still there.
    EXPECT_EQ(KRN_PollEventQueue_S(nullptr), 0);
    EXPECT_EQ(KRN_PollEventQueue_S(nullptr), 0);
    EventRecord got;
    ASSERT_EQ(KRN_PollEventQueue_S(&got), 1);
    EXPECT_TRUE(krntest::SameBytes(&got, &event, sizeof got));
    EXPECT_EQ(KRN_PollEventQueue_S(&got), 0);

    // A null pose array copies nothing, for every count.
    for (std::uint32_t count : {0u, 1u, 3u}) KRN_GetSyncPose_S(0, nullptr, count);
    EXPECT_TRUE(querytest::TextsAmong({"Pose origin is changing!"}).empty());
    // The origin handshake and the count limit come before the array is
    // used, so their texts and the store still happen.
    KRN_GetSyncPose_S(0, nullptr, 4);
    EXPECT_EQ(krntest::CountText("PoseCount is more than simulator support!"), 1u);
    std::size_t requestsAfterStore = 0;
    KRN_GetSyncPose_S(6, nullptr, 3);
    requestsAfterStore = server.Requests().size();
    EXPECT_EQ(krntest::CountText("Pose origin is changing!"), 1u);
    EXPECT_TRUE(krntest::WaitUntil(
        [&] {
            std::vector<SyncRequest> requests = server.Requests();
            return requests.size() > requestsAfterStore + 1 && requests.back().originModel == 6;
        },
        querytest::kWaitMs));

    // A null key names nothing; a null buffer has no room.
    char name[64];
    std::memset(name, 0xCC, sizeof name);
    EXPECT_EQ(KRN_GetParameters_S(KRN_DEVICE_CONTROLLER_0, nullptr, name, sizeof name), 0u);
    EXPECT_TRUE(querytest::AllBytes(name, 0xCC));
    EXPECT_EQ(KRN_GetParameters_S(KRN_DEVICE_CONTROLLER_0, KRN_KEY_RENDER_MODEL_NAME, nullptr, 64), 0u);
    EXPECT_EQ(KRN_GetParameters_S(KRN_DEVICE_CONTROLLER_0, nullptr, nullptr, 64), 0u);

    // Nothing above disturbed the session.
    EXPECT_EQ(KRN_GetParameters_S(KRN_DEVICE_CONTROLLER_0, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name), 15u);
    EXPECT_STREQ(name, "left_controller");
}

}  // namespace
