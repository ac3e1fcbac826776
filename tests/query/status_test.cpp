// The device status queries and the render model name.
#include "live_session.h"

#include <limits>

namespace {

// Checks what the library reports about the headset and the two controllers against the values
// placed in a simulator state. Each test builds its state first and hands it to Begin, and only
// then calls the exported queries; a test that needs a second state passes it to Apply before
// querying again. Status results are compared bit by bit. Name results are read from a prefilled
// buffer, so a test sees the returned length, the text and any byte written beyond it.
class StatusQuery : public querytest::LiveSession {};

using querytest::Bits;
using querytest::FromBits;

// Each device with values that only this device has; bytes and floats that
// a conversion would change.
SimulatorState StatusState() {
    SimulatorState state = krntest::MakeState(31, 0);
    // A connected value of 2 would come back as 1 after a trip through bool, and a battery of
    // 150.0 would show a clamp to 100.
    state.headset = {2, {0xAA, 0xAA, 0xAA}, -5, FromBits(0x43160000u) /* 150.0 */};
    state.controllers[0].status = {255, {0xBB, 0xBB, 0xBB}, 6, -3.25f};
    // Not connected, yet with nonzero degrees of freedom and battery: the other two queries must
    // report their fields whatever the connected byte says.
    state.controllers[1].status = {0,
                                   {0xCC, 0xCC, 0xCC},
                                   std::numeric_limits<std::int32_t>::min(),
                                   FromBits(0x7FC0BEEFu) /* NaN with a payload */};
    return state;
}

// One device type and the three results expected for it. The battery is held as bits because a NaN
// never compares equal to itself, so a float comparison would fail even on a correct result.
struct StatusCase {
    std::int32_t deviceType;
    std::uint8_t connected;
    std::int32_t degreeOfFreedom;
    std::uint32_t batteryBits;
};

TEST_F(StatusQuery, DeviceStatusByDeviceType) {
    ASSERT_TRUE(Begin(StatusState()));
    // Unknown device types must give zero from all three queries. 1 + 256 is there because 257 cut
    // down to eight bits would become 1 and could pass for a device.
    const StatusCase cases[] = {
        {KRN_DEVICE_HEADSET, 2, -5, 0x43160000u},
        {KRN_DEVICE_CONTROLLER_0, 255, 6, Bits(-3.25f)},
        {KRN_DEVICE_CONTROLLER_1, 0, std::numeric_limits<std::int32_t>::min(), 0x7FC0BEEFu},
        {0, 0, 0, 0u},
        {4, 0, 0, 0u},
        {-1, 0, 0, 0u},
        {1 + 256, 0, 0, 0u},
        {std::numeric_limits<std::int32_t>::min(), 0, 0, 0u},
        {std::numeric_limits<std::int32_t>::max(), 0, 0, 0u},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE("device type " + std::to_string(c.deviceType));
        EXPECT_EQ(KRN_IsDeviceConnected_S(c.deviceType), c.connected);
        EXPECT_EQ(KRN_GetDegreeOfFreedom_S(c.deviceType), c.degreeOfFreedom);
        EXPECT_EQ(Bits(KRN_GetDeviceBatteryPercentage_S(c.deviceType)), c.batteryBits);
    }
}

// The render model name: a buffer preset to a byte no name contains, longer
// than any size passed, so that a write past the size shows.
struct NameBuffer {
    static constexpr unsigned char kUntouched = 0xCC;
    char bytes[80];
    NameBuffer() { std::memset(bytes, kUntouched, sizeof bytes); }
    // True if no byte from index `at` to the end was changed; 0 checks the whole buffer.
    bool UntouchedFrom(std::size_t at) const {
        for (std::size_t i = at; i < sizeof bytes; ++i) {
            // Where char is signed, 0xCC reads as -52 and would never equal 204, hence the cast.
            if (static_cast<unsigned char>(bytes[i]) != kUntouched) return false;
        }
        return true;
    }
};

// Clears the field first so that nothing of an earlier name remains behind a shorter one. The name
// may be at most 32 bytes, which is not checked here; 31 leave one NUL at the end, 32 would leave
// none.
void SetName(ControllerState& controller, const std::string& name) {
    std::memset(controller.renderModelName, 0, sizeof controller.renderModelName);
    std::memcpy(controller.renderModelName, name.data(), name.size());
}

const std::string kThirtyOne = "abcdefghijklmnopqrstuvwxyz01234";
const std::string kThirtyTwo = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

TEST_F(StatusQuery, RenderModelNameKeysAndDeviceTypes) {
    SimulatorState state = StatusState();
    SetName(state.controllers[0], "left_ctrl");
    SetName(state.controllers[1], "right_controller");
    ASSERT_TRUE(Begin(state));

    struct KeyCase {
        const char* key;
        std::int32_t deviceType;
        // On success, the length of the name without its NUL: 9 for "left_ctrl".
        std::uint32_t result;  // 0: refused, the buffer left as it was
        const char* name;
    };
    const KeyCase cases[] = {
        {"GetRenderModelName", KRN_DEVICE_CONTROLLER_0, 9, "left_ctrl"},
        {"GetRenderModelName", KRN_DEVICE_CONTROLLER_1, 16, "right_controller"},
        {"GetRenderModelName", KRN_DEVICE_HEADSET, 0, nullptr},
        {"GetRenderModelName", 0, 0, nullptr},
        {"GetRenderModelName", 4, 0, nullptr},
        {"GetRenderModelName", -1, 0, nullptr},
        {"getRenderModelName", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
        {"GETRENDERMODELNAME", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
        {"GetRenderModelname", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
        {"GetRenderModelName ", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
        {" GetRenderModelName", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
        {"GetRenderModelName\n", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
        {"GetRenderModelNam", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
        {"GetRenderModelNames", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
        {"", KRN_DEVICE_CONTROLLER_0, 0, nullptr},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string("key \"") + c.key + "\", device type " + std::to_string(c.deviceType));
        NameBuffer buffer;
        EXPECT_EQ(KRN_GetParameters_S(c.deviceType, c.key, buffer.bytes, 64), c.result);
        if (c.name == nullptr) {
            EXPECT_TRUE(buffer.UntouchedFrom(0));
        } else {
            EXPECT_STREQ(buffer.bytes, c.name);
            // The bytes after the NUL must stay as they were: for "left_ctrl" the NUL is at index
            // 9, so the check starts at 10.
            EXPECT_TRUE(buffer.UntouchedFrom(std::strlen(c.name) + 1));
        }
    }
}

TEST_F(StatusQuery, RenderModelNameBufferSizesAndLengths) {
    SimulatorState longNames = StatusState();
    SetName(longNames.controllers[0], kThirtyOne);
    SetName(longNames.controllers[1], "ten_chars_");
    SimulatorState fullField = StatusState();
    std::memcpy(fullField.controllers[0].renderModelName, kThirtyTwo.data(), 32);  // no NUL
    // What follows the field in the record: a reader that ran past the 32
    // bytes would pick these up.
    fullField.controllers[1].status.connected = 'Z';
    std::memset(fullField.controllers[1].status.alignment, 'Z', 3);
    SetName(fullField.controllers[1], "");

    // Two rules are pinned down here. A size below 30 is refused even if the name would fit:
    // "ten_chars_" needs 11 bytes, yet 29 are too few. From 30 on, the result is the full length
    // even when the copy is cut: 31 characters into 30 bytes return 31, with 29 characters and a
    // NUL written.
    struct SizeCase {
        const char* name;
        const SimulatorState* state;
        std::int32_t deviceType;
        std::uint32_t bufferSize;
        std::uint32_t result;
        std::string copied;  // what the buffer then holds before its NUL; refused: untouched
        // Needed beside the result, since an empty name also returns 0 but still writes its NUL.
        bool refused;
    };
    const SizeCase cases[] = {
        {"29 bytes are too few", &longNames, KRN_DEVICE_CONTROLLER_1, 29, 0, "", true},
        {"0 bytes", &longNames, KRN_DEVICE_CONTROLLER_1, 0, 0, "", true},
        {"1 byte", &longNames, KRN_DEVICE_CONTROLLER_1, 1, 0, "", true},
        {"30 bytes serve", &longNames, KRN_DEVICE_CONTROLLER_1, 30, 10, "ten_chars_", false},
        {"64 bytes", &longNames, KRN_DEVICE_CONTROLLER_1, 64, 10, "ten_chars_", false},
        {"31 characters into 30 bytes", &longNames, KRN_DEVICE_CONTROLLER_0, 30, 31, kThirtyOne.substr(0, 29), false},
        {"31 characters into 31 bytes", &longNames, KRN_DEVICE_CONTROLLER_0, 31, 31, kThirtyOne.substr(0, 30), false},
        {"31 characters into 32 bytes", &longNames, KRN_DEVICE_CONTROLLER_0, 32, 31, kThirtyOne, false},
        {"32 characters, no NUL", &fullField, KRN_DEVICE_CONTROLLER_0, 64, 32, kThirtyTwo, false},
        {"32 characters into 33 bytes", &fullField, KRN_DEVICE_CONTROLLER_0, 33, 32, kThirtyTwo, false},
        {"32 characters into 30 bytes", &fullField, KRN_DEVICE_CONTROLLER_0, 30, 32, kThirtyTwo.substr(0, 29), false},
        {"empty name", &fullField, KRN_DEVICE_CONTROLLER_1, 64, 0, "", false},
    };
    ASSERT_TRUE(Begin(longNames));
    // Tracks which state the server last delivered, so Apply runs only when a case needs the other
    // one. With the cases grouped by state that happens once, at the first fullField case.
    const SimulatorState* applied = &longNames;
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.state != applied) {
            ASSERT_TRUE(Apply(*c.state));
            applied = c.state;
        }
        NameBuffer buffer;
        EXPECT_EQ(KRN_GetParameters_S(c.deviceType, KRN_KEY_RENDER_MODEL_NAME, buffer.bytes, c.bufferSize), c.result);
        if (c.refused) {
            EXPECT_TRUE(buffer.UntouchedFrom(0));
        } else {
            // Built from a given length, so a missing NUL fails the next check instead of letting
            // the read run on.
            EXPECT_EQ(std::string(buffer.bytes, c.copied.size()), c.copied);
            EXPECT_EQ(buffer.bytes[c.copied.size()], '\0');
            EXPECT_TRUE(buffer.UntouchedFrom(c.copied.size() + 1));
        }
    }
}

TEST_F(StatusQuery, RenderModelNameSizeIsUnsigned) {
    SimulatorState state = StatusState();
    SetName(state.controllers[0], kThirtyOne);
    ASSERT_TRUE(Begin(state));
    // Sizes that are negative as signed are large: the name fits whole.
    for (std::uint32_t size : {0x80000000u, 0xFFFFFFFFu}) {
        NameBuffer buffer;
        // The size passed is far larger than the real 80 bytes, which works only because the
        // library writes no more than the name and its NUL. Taken as signed, both sizes would fall
        // below 30 and the result would be 0 instead of 31.
        EXPECT_EQ(KRN_GetParameters_S(KRN_DEVICE_CONTROLLER_0, KRN_KEY_RENDER_MODEL_NAME, buffer.bytes, size), 31u);
        EXPECT_STREQ(buffer.bytes, kThirtyOne.c_str());
        EXPECT_TRUE(buffer.UntouchedFrom(32));
    }
}

}  // namespace
