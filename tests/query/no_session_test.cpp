// Without an active session every query answers with its zero value, although
// the library's copy still holds the last reply of the session before.
#include "live_session.h"

namespace {

class NoSession : public querytest::LiveSession {};

using querytest::AllBytes;
using querytest::Bits;

const std::string kOriginChanging = "Pose origin is changing!";
const std::string kCountTooBig = "PoseCount is more than simulator support!";

// Everything set to values that no zero value could be mistaken for.
SimulatorState RichState(std::int32_t origin) {
    SimulatorState state = krntest::MakeState(61, origin);
    state.headset = {1, {0, 0, 0}, 6, 87.5f};
    for (ControllerState& controller : state.controllers) {
        controller.status = {1, {0, 0, 0}, 6, 42.0f};
        std::memset(controller.pressed, 1, sizeof controller.pressed);
        std::memset(controller.touched, 1, sizeof controller.touched);
        controller.axes[0] = {0.5f, -0.5f};
        controller.axes[1] = {0.25f, -0.25f};
    }
    return state;
}

// Every query, each expected to answer with its zero value and to write
// nothing; also the pose query with a new origin and with a count above 3.
void ExpectEveryQueryIsZero(std::int32_t currentOrigin) {
    for (std::int32_t deviceType : {KRN_DEVICE_HEADSET, KRN_DEVICE_CONTROLLER_0, KRN_DEVICE_CONTROLLER_1}) {
        SCOPED_TRACE("device type " + std::to_string(deviceType));
        EXPECT_EQ(KRN_IsDeviceConnected_S(deviceType), 0);
        EXPECT_EQ(KRN_GetDegreeOfFreedom_S(deviceType), 0);
        EXPECT_EQ(Bits(KRN_GetDeviceBatteryPercentage_S(deviceType)), 0u);
        for (std::int32_t id : {0, 9, 16, 17}) {
            EXPECT_EQ(KRN_GetInputButtonState_S(deviceType, id), 0);
            EXPECT_EQ(KRN_GetInputTouchState_S(deviceType, id), 0);
            AxisValue axis = KRN_GetInputAnalogAxis_S(deviceType, id);
            EXPECT_EQ(Bits(axis.x), 0u);
            EXPECT_EQ(Bits(axis.y), 0u);
        }
        char name[64];
        std::memset(name, 0xCC, sizeof name);
        EXPECT_EQ(KRN_GetParameters_S(deviceType, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name), 0u);
        EXPECT_TRUE(AllBytes(name, 0xCC));
    }
    EventRecord event;
    std::memset(&event, 0xEE, sizeof event);
    EXPECT_EQ(KRN_PollEventQueue_S(&event), 0);
    EXPECT_TRUE(AllBytes(event, 0xEE));

    PoseRecord poses[3];
    querytest::Fill(poses, 3, 0xEE);
    std::size_t texts = krntest::Texts().size();
    KRN_GetSyncPose_S(currentOrigin, poses, 3);
    KRN_GetSyncPose_S(currentOrigin + 100, poses, 3);
    KRN_GetSyncPose_S(currentOrigin, poses, 4);
    EXPECT_TRUE(AllBytes(poses, 0xEE));
    EXPECT_EQ(krntest::Texts().size(), texts);  // no text of any kind
}

TEST_F(NoSession, EveryQueryIsZeroBeforeAndAfterASession) {
    // Before the first session: nothing is answered, and a new origin named
    // now is not stored.
    ExpectEveryQueryIsZero(0);

    SimulatorState state = RichState(4);
    ASSERT_TRUE(Begin(state));
    std::vector<SyncRequest> firstSession = server.Requests();
    ASSERT_FALSE(firstSession.empty());
    EXPECT_EQ(firstSession.front().originModel, 0);

    // Switch to origin 4, whose poses the replies carry, and queue an event.
    PoseRecord poses[3];
    KRN_GetSyncPose_S(4, poses, 3);
    EventRecord queued = state.event;
    queued.type = 77;
    SimulatorState withEvent = state;
    withEvent.eventPending = 1;
    withEvent.event = queued;
    ASSERT_TRUE(Send({withEvent}));
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 1);
    End();

    // The copy still holds that reply and origin 4 is current, yet nothing
    // is answered; the origin named now is not stored either.
    ExpectEveryQueryIsZero(4);

    // The next session asks for origin 4 from its first request on and gets
    // the event left over from the first.
    std::size_t before = server.Requests().size();
    ASSERT_TRUE(Begin(state));
    std::vector<SyncRequest> requests = server.Requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].originModel, 4) << i;
    EventRecord event;
    ASSERT_EQ(KRN_PollEventQueue_S(&event), 1);
    EXPECT_TRUE(krntest::SameBytes(&event, &queued, sizeof event));
    EXPECT_EQ(KRN_IsDeviceConnected_S(KRN_DEVICE_HEADSET), 1);
    querytest::Fill(poses, 3, 0xEE);
    KRN_GetSyncPose_S(4, poses, 3);
    EXPECT_TRUE(krntest::SameBytes(poses, state.poses, sizeof poses));
    EXPECT_TRUE(querytest::TextsAmong({kOriginChanging, kCountTooBig}).size() == 1u);  // the one switch to 4
}

}  // namespace
