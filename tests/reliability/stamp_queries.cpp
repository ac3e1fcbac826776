// The parts of the reliability helpers that call the library linked to the
// test (the unload tests load it themselves and leave these out).
#include "stamped.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace reltest {

// Byte() merely queues a one-byte value; the next Full() checks the queue against the stamps from
// last_ up to its own. The order of the queries is therefore part of the check. A failure ends the
// round and leaves the queued bytes in place.
bool StampChecker::Round(std::string* error) {
    ++rounds_;
    PoseRecord poses[3];
    // A filler that can't pass: 0xEEEEEEEE read as a float is negative, so PoseStamp returns 0 if
    // nothing was copied.
    std::memset(poses, 0xEE, sizeof poses);
    KRN_GetSyncPose_S(origin_, poses, 3);
    std::uint32_t stamp = PoseStamp(poses, origin_);
    if (stamp == 0) {
        *error = "the pose records are not one whole stamped reply (torn, stale or not copied)";
        return false;
    }
    if (!Full(stamp, "the pose query", error)) return false;

    for (std::int32_t device = KRN_DEVICE_HEADSET; device <= KRN_DEVICE_CONTROLLER_1; ++device) {
        std::string name = "device " + std::to_string(device);
        std::int32_t dof = KRN_GetDegreeOfFreedom_S(device);
        // The range test comes first so that a negative value is not cast to a huge stamp. It also
        // skips Full(), which would have set *error, so the next line does.
        if (dof < 1 || !Full(static_cast<std::uint32_t>(dof), name + " degree of freedom", error)) {
            if (dof < 1) *error = name + " degree of freedom is " + std::to_string(dof);
            return false;
        }
        // 0 from a reply that has grown old is the library's answer, not a
        // byte of any reply; among replies that keep coming it is a fault.
        unsigned char connected = KRN_IsDeviceConnected_S(device);
        bool mayBeSilent = std::chrono::steady_clock::now() - lastNewStamp_ >= std::chrono::milliseconds(500);
        if (connected != 0 || !mayBeSilent) Byte(connected, "a connected flag");
        float battery = KRN_GetDeviceBatteryPercentage_S(device);
        // Written as a negation so that NaN fails too, before the cast to an integer.
        if (!(battery >= 1.0f) || !Full(static_cast<std::uint32_t>(battery), name + " battery", error)) {
            if (!(battery >= 1.0f)) *error = name + " battery is " + std::to_string(battery);
            return false;
        }
    }
    for (std::int32_t device = KRN_DEVICE_CONTROLLER_0; device <= KRN_DEVICE_CONTROLLER_1; ++device) {
        std::string name = "controller " + std::to_string(device);
        // These bytes, with the touch of 16, wait in the queue until the axis of 16 supplies a
        // full stamp.
        for (std::int32_t id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17}) {
            Byte(KRN_GetInputButtonState_S(device, id), "a button");
        }
        for (std::int32_t id : {16, 17}) {
            Byte(KRN_GetInputTouchState_S(device, id), "a touch");
            AxisValue axis = KRN_GetInputAnalogAxis_S(device, id);
            // Both halves must come from one reply: (7, -6) fails although 7 and 6 may each be a
            // valid stamp.
            if (!(axis.x >= 1.0f) || axis.y != -axis.x) {
                *error = name + " axis " + std::to_string(id) + " is (" + std::to_string(axis.x) + ", " +
                         std::to_string(axis.y) + "): not one stamp";
                return false;
            }
            if (!Full(static_cast<std::uint32_t>(axis.x), name + " axis", error)) return false;
        }
        char buffer[40];
        // If nothing is written the prefix test fails and named stays 0, which also keeps strlen
        // from running on a buffer without a terminator.
        std::memset(buffer, 0x7F, sizeof buffer);
        std::uint32_t length = KRN_GetParameters_S(device, KRN_KEY_RENDER_MODEL_NAME, buffer, sizeof buffer);
        unsigned long named = 0;
        if (std::strncmp(buffer, "stamp ", 6) == 0) named = std::strtoul(buffer + 6, nullptr, 10);
        // The length excludes the terminator: "stamp 12" must report 8.
        if (named == 0 || length != std::strlen(buffer)) {
            *error = name + " render model name is not a stamp";
            return false;
        }
        if (!Full(static_cast<std::uint32_t>(named), name + " render model name", error)) return false;
    }
    // Filled again, or a query that copied nothing would leave the first query's valid records to
    // be read twice. This last pose must also be no older than the controller values just read.
    std::memset(poses, 0xEE, sizeof poses);
    KRN_GetSyncPose_S(origin_, poses, 3);
    stamp = PoseStamp(poses, origin_);
    if (stamp == 0) {
        *error = "the pose records are not one whole stamped reply (torn, stale or not copied)";
        return false;
    }
    return Full(stamp, "the pose query", error);
}

void CountTexts() { SetPrintCallback(TallyText); }

long QuitAndWait(int timeoutMs) {
    // Taken before the quit call, since the text may arrive before that call returns. The tally
    // covers the whole process, so just the increase counts.
    std::uint64_t before = Tally().receiveQuit.load();
    auto start = std::chrono::steady_clock::now();
    KRN_Quit_S();
    if (!WaitForCount(Tally().receiveQuit, before + 1, timeoutMs)) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace reltest
