/*
 * Pins a binary exchange to exact bytes in both directions. The parameterised test builds a
 * request for each origin value, copies the object's memory into a vector and compares it with a
 * byte string put together by hand, so length, field order and byte order are checked at once. The
 * layout test sends nothing: it compares the offsets the compiler worked out for the reply structs
 * with literal numbers. A request field added or resized, or a shift in a checked reply field,
 * shows up here as a mismatch.
 */
#include "sync/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies the object as it lies in memory, any padding included. The vector's length is the
// struct's size, so a surplus or missing byte fails the comparison even when the leading bytes
// agree.
std::vector<unsigned char> Bytes(const SyncRequest& request) {
    const auto* at = reinterpret_cast<const unsigned char*>(&request);
    return std::vector<unsigned char>(at, at + sizeof request);
}

struct RequestCase {
    std::int32_t origin;
    std::vector<unsigned char> originBytes;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RequestCase. Without it a failure would show the parameter as a raw byte dump.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << "origin " << c.origin; }

class RequestBytes : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytes, PrefixOriginAndSixteenZeroBytes) {
    // Four fixed bytes, four of origin and sixteen zeros: the request must come to exactly 24
    // bytes.
    std::vector<unsigned char> expected = {0x5B, 0x72, 0x0A, 0x00};
    expected.insert(expected.end(), GetParam().originBytes.begin(), GetParam().originBytes.end());
    expected.insert(expected.end(), 16, 0x00);
    EXPECT_EQ(Bytes(krn::BuildSyncRequest(GetParam().origin)), expected);
}

// The expected bytes are spelled out, lowest first, instead of being computed from the number, so
// the test does not share the conversion it checks. 0x12345678 must give 78 56 34 12, which
// exposes a swapped order that 0 and -1 cannot. INT32_MIN is 0x80000000, so its sign bit lands in
// the last byte.
INSTANTIATE_TEST_SUITE_P(Origins, RequestBytes,
                         testing::Values(RequestCase{0, {0x00, 0x00, 0x00, 0x00}},
                                         RequestCase{1, {0x01, 0x00, 0x00, 0x00}},
                                         RequestCase{-1, {0xFF, 0xFF, 0xFF, 0xFF}},
                                         RequestCase{0x12345678, {0x78, 0x56, 0x34, 0x12}},
                                         RequestCase{INT32_MIN, {0x00, 0x00, 0x00, 0x80}}));

// Every field the library reads, at the offset the device writes it.
TEST(ReplyLayout, FieldsSitAtTheirWireOffsets) {
    struct FieldOffset {
        const char* name;
        std::size_t actual;
        std::size_t expected;
    };
    // Later array elements are reached by adding whole element sizes, so their rows pin the struct
    // sizes too: the poses at 140, 316 and 492 are 176 apart, the controllers at 540 and 616 are
    // 76 apart. Status rows of a controller add an offset within DeviceStatus to the controller's
    // start, which holds only while a controller begins with that status.
    const FieldOffset fields[] = {
        {"poses[0].originModel",
         offsetof(SimulatorState, poses) + 0 * sizeof(PoseRecord) + offsetof(PoseRecord, originModel), 140},
        {"poses[1].originModel",
         offsetof(SimulatorState, poses) + 1 * sizeof(PoseRecord) + offsetof(PoseRecord, originModel), 316},
        {"poses[2].originModel",
         offsetof(SimulatorState, poses) + 2 * sizeof(PoseRecord) + offsetof(PoseRecord, originModel), 492},
        {"headset.connected", offsetof(SimulatorState, headset) + offsetof(DeviceStatus, connected), 528},
        {"headset.degreeOfFreedom", offsetof(SimulatorState, headset) + offsetof(DeviceStatus, degreeOfFreedom), 532},
        {"headset.batteryPercentage", offsetof(SimulatorState, headset) + offsetof(DeviceStatus, batteryPercentage),
         536},
        {"controllers[0].connected", offsetof(SimulatorState, controllers), 540},
        {"controllers[0].degreeOfFreedom",
         offsetof(SimulatorState, controllers) + offsetof(DeviceStatus, degreeOfFreedom), 544},
        {"controllers[0].batteryPercentage",
         offsetof(SimulatorState, controllers) + offsetof(DeviceStatus, batteryPercentage), 548},
        {"controllers[0].pressed", offsetof(SimulatorState, controllers) + offsetof(ControllerState, pressed), 552},
        {"controllers[0].touched", offsetof(SimulatorState, controllers) + offsetof(ControllerState, touched), 564},
        {"controllers[0].axes[0].x", offsetof(SimulatorState, controllers) + offsetof(ControllerState, axes), 568},
        {"controllers[0].axes[1].y",
         offsetof(SimulatorState, controllers) + offsetof(ControllerState, axes) + sizeof(AxisValue) +
             offsetof(AxisValue, y),
         580},
        {"controllers[0].renderModelName",
         offsetof(SimulatorState, controllers) + offsetof(ControllerState, renderModelName), 584},
        {"controllers[1].connected", offsetof(SimulatorState, controllers) + sizeof(ControllerState), 616},
        {"controllers[1].degreeOfFreedom",
         offsetof(SimulatorState, controllers) + sizeof(ControllerState) + offsetof(DeviceStatus, degreeOfFreedom),
         620},
        {"controllers[1].batteryPercentage",
         offsetof(SimulatorState, controllers) + sizeof(ControllerState) + offsetof(DeviceStatus, batteryPercentage),
         624},
        {"controllers[1].pressed",
         offsetof(SimulatorState, controllers) + sizeof(ControllerState) + offsetof(ControllerState, pressed), 628},
        {"controllers[1].touched",
         offsetof(SimulatorState, controllers) + sizeof(ControllerState) + offsetof(ControllerState, touched), 640},
        {"controllers[1].axes[0].x",
         offsetof(SimulatorState, controllers) + sizeof(ControllerState) + offsetof(ControllerState, axes), 644},
        {"controllers[1].axes[1].y",
         offsetof(SimulatorState, controllers) + sizeof(ControllerState) + offsetof(ControllerState, axes) +
             sizeof(AxisValue) + offsetof(AxisValue, y),
         656},
        {"controllers[1].renderModelName",
         offsetof(SimulatorState, controllers) + sizeof(ControllerState) + offsetof(ControllerState, renderModelName),
         660},
        {"eventPending", offsetof(SimulatorState, eventPending), 692},
        {"event.type", offsetof(SimulatorState, event) + offsetof(EventRecord, type), 696},
    };
    // EXPECT keeps going after a mismatch, so one run lists every shifted field; the lowest offset
    // among them shows where the shift begins.
    for (const auto& field : fields) EXPECT_EQ(field.actual, field.expected) << field.name;
}

}  // namespace
