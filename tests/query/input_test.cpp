// The controller input queries: the whole input-id table for both
// controllers, refused device types, stored bytes and floats as they are.
#include "live_session.h"

#include <limits>
#include <map>

namespace {

// Checks the button, touch and axis queries against replies whose every slot is known. InputState
// fills two controllers, kInputIds says which slots an id reads, and the table test derives each
// expected value from that same state, with zero for whatever has no slot. The other tests cover
// device types that are not controllers and a later reply replacing an earlier one. A session must
// have begun before any query here, since the answers come from the last applied reply.
class InputQuery : public querytest::LiveSession {};

using querytest::Bits;
using querytest::FromBits;

// Which slot of `pressed` and of `touched`/`axes` each input id reads. An id
// missing here has no slot: every query yields its zero value for it.
struct Slots {
    int pressed;
    int analog;  // -1: none
};
// An id is not a slot index: ids 10 to 15 have no slot, and 16 goes on at pressed[10] with
// touched[0] and axes[0].
const std::map<std::int32_t, Slots> kInputIds = {
    {0, {0, -1}}, {1, {1, -1}}, {2, {2, -1}}, {3, {3, -1}}, {4, {4, -1}},  {5, {5, -1}},
    {6, {6, -1}}, {7, {7, -1}}, {8, {8, -1}}, {9, {9, -1}}, {16, {10, 0}}, {17, {11, 1}},
};

std::vector<std::int32_t> IdsToTry() {
    std::vector<std::int32_t> ids;
    // Covers both ends of the table and the gap from 10 to 15.
    for (std::int32_t id = -20; id <= 40; ++id) ids.push_back(id);
    // Many of these become a listed id when cut to their low byte: 265 gives 9, 272 gives 16, -240
    // gives 16. A query that narrows the id before looking it up would answer for them.
    const std::int32_t far[] = {255,
                                256,
                                257,
                                265,
                                272,
                                273,
                                0x10000 + 16,
                                0x7FFFFF10,
                                std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(),
                                -256,
                                -240};
    ids.insert(ids.end(), std::begin(far), std::end(far));
    return ids;
}

// Inputs that differ between the two controllers in every slot, with stored
// truth bytes other than 1 and floats that arithmetic would disturb.
SimulatorState InputState() {
    SimulatorState state = krntest::MakeState(21, 0);
    // Bytes such as 2, 0x80 and 255 must come back unchanged; a query that reduced them to 0 or 1
    // would fail.
    const std::uint8_t pressed0[12] = {1, 2, 255, 0x80, 3, 4, 5, 6, 7, 8, 0x7F, 2};
    const std::uint8_t pressed1[12] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 255, 0x40};
    std::memcpy(state.controllers[0].pressed, pressed0, 12);
    std::memcpy(state.controllers[1].pressed, pressed1, 12);
    state.controllers[0].touched[0] = 2;
    state.controllers[0].touched[1] = 255;
    state.controllers[1].touched[0] = 0x33;
    state.controllers[1].touched[1] = 1;
    // Passing a signalling NaN through an x87 register can set its quiet bit, turning 0x7F800001
    // into 0x7FC00001, so this value shows whether the floats are copied untouched.
    const std::uint32_t axes0[4] = {0x7FC12345u /* quiet NaN, payload */, 0x80000000u /* -0.0 */,
                                    0x7F800000u /* +inf */, 0x7F800001u /* signalling NaN */};
    const std::uint32_t axes1[4] = {0xFF800000u /* -inf */, 0xFFC00001u /* negative NaN */,
                                    0x00000001u /* smallest subnormal */, 0xBF800000u /* -1.0 */};
    for (int i = 0; i < 2; ++i) {
        // The four patterns are read as x, y pairs: for i = 1, controller 0 gets entries 2 and 3,
        // +inf and the signalling NaN.
        state.controllers[0].axes[i] = {FromBits(axes0[2 * i]), FromBits(axes0[2 * i + 1])};
        state.controllers[1].axes[i] = {FromBits(axes1[2 * i]), FromBits(axes1[2 * i + 1])};
    }
    // Inputs are read whatever the connected flag says.
    state.controllers[1].status.connected = 0;
    // Alignment bytes play no part.
    std::memset(state.controllers[0].alignment, 0xFF, 2);
    std::memset(state.controllers[1].alignment, 0xFF, 2);
    return state;
}

TEST_F(InputQuery, IdTableForBothControllers) {
    SimulatorState state = InputState();
    ASSERT_TRUE(Begin(state));
    for (std::int32_t deviceType : {KRN_DEVICE_CONTROLLER_0, KRN_DEVICE_CONTROLLER_1}) {
        // Works only while the two controller constants are consecutive, giving index 0 or 1.
        const ControllerState& controller = state.controllers[deviceType - KRN_DEVICE_CONTROLLER_0];
        for (std::int32_t id : IdsToTry()) {
            SCOPED_TRACE("device type " + std::to_string(deviceType) + ", input id " + std::to_string(id));
            auto slots = kInputIds.find(id);
            // These zeros stand for every value without a slot. On controller 0, id 5 expects
            // button 4 but zero touch and axis; id 17 expects button 2, touch 255 and the pair
            // from axes[1]; id 12 expects zero throughout.
            std::uint8_t pressed = 0, touched = 0;
            std::uint32_t x = 0, y = 0;
            if (slots != kInputIds.end()) {
                pressed = controller.pressed[slots->second.pressed];
                if (slots->second.analog >= 0) {
                    touched = controller.touched[slots->second.analog];
                    x = Bits(controller.axes[slots->second.analog].x);
                    y = Bits(controller.axes[slots->second.analog].y);
                }
            }
            EXPECT_EQ(KRN_GetInputButtonState_S(deviceType, id), pressed);
            EXPECT_EQ(KRN_GetInputTouchState_S(deviceType, id), touched);
            AxisValue axis = KRN_GetInputAnalogAxis_S(deviceType, id);
            // Compared as bits because a NaN never equals itself and -0.0 equals 0.0 under ==.
            EXPECT_EQ(Bits(axis.x), x);
            EXPECT_EQ(Bits(axis.y), y);
        }
    }
}

TEST_F(InputQuery, OtherDeviceTypesGiveZero) {
    ASSERT_TRUE(Begin(InputState()));
    // 2 + 256 and 3 - 256 have 2 and 3 as their low byte, so a device type cut to one byte would
    // not be refused.
    const std::int32_t deviceTypes[] = {KRN_DEVICE_HEADSET,
                                        0,
                                        4,
                                        5,
                                        -1,
                                        -2,
                                        2 + 256,
                                        3 - 256,
                                        std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max()};
    for (std::int32_t deviceType : deviceTypes) {
        // On both controllers these ids have nonzero button bytes, and 16 and 17 nonzero touch and
        // axis values too, so an answer read from either controller would show.
        for (std::int32_t id : {0, 1, 9, 16, 17}) {
            SCOPED_TRACE("device type " + std::to_string(deviceType) + ", input id " + std::to_string(id));
            EXPECT_EQ(KRN_GetInputButtonState_S(deviceType, id), 0);
            EXPECT_EQ(KRN_GetInputTouchState_S(deviceType, id), 0);
            AxisValue axis = KRN_GetInputAnalogAxis_S(deviceType, id);
            EXPECT_EQ(Bits(axis.x), 0u);
            EXPECT_EQ(Bits(axis.y), 0u);
        }
    }
}

TEST_F(InputQuery, FollowsTheLatestReply) {
    SimulatorState first = InputState();
    ASSERT_TRUE(Begin(first));
    // Confirms the old value first, so that the zero expected later proves a change.
    EXPECT_EQ(KRN_GetInputButtonState_S(KRN_DEVICE_CONTROLLER_0, 1), 2);
    SimulatorState second = first;
    second.controllers[0].pressed[1] = 0;
    second.controllers[0].touched[1] = 0;
    second.controllers[1].axes[0] = {1.5f, -2.5f};
    // Apply also makes this the base state, so the replies that repeat afterwards cannot bring the
    // first state back.
    ASSERT_TRUE(Apply(second));
    EXPECT_EQ(KRN_GetInputButtonState_S(KRN_DEVICE_CONTROLLER_0, 1), 0);
    EXPECT_EQ(KRN_GetInputTouchState_S(KRN_DEVICE_CONTROLLER_0, 17), 0);
    AxisValue axis = KRN_GetInputAnalogAxis_S(KRN_DEVICE_CONTROLLER_1, 16);
    // Plain float comparison is enough here: 1.5 and -2.5 are exact in binary.
    EXPECT_EQ(axis.x, 1.5f);
    EXPECT_EQ(axis.y, -2.5f);
}

}  // namespace
