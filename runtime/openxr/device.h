// The device as the spaces and actions see it, read through the library.
//
// The library asks the device for one pose origin at a time, and switching
// costs a cycle or two. The runtime keeps origin 0 (eye level, LOCAL) in
// every request and relates origin 1 (floor level, STAGE) to it by an
// offset learned once per session: the headset's pose read for origin 1 and
// then for origin 0, a cycle apart. A head that moves in that cycle puts its
// motion of one cycle into the offset.
#pragma once

#include <openxr/openxr.h>

namespace krnxr {

constexpr int kLocalOrigin = 0;
constexpr int kStageOrigin = 1;

// Devices: 0 headset, 1 controller 0 (left hand), 2 controller 1 (right).
struct DevicePose {
    bool known = false;      // a pose has been read for this device
    bool connected = false;  // the library reports it connected
    XrPosef pose{};          // in LOCAL
};

// Lock rules. The writers (the sampler, RefreshDevices, LearnStageOffset,
// ResetDevices) take the device's own lock, which may be taken inside the
// runtime's lock (RuntimeLock) and never outside-in; LearnStageOffset waits
// for the device without holding either, and its callers must not hold the
// runtime's lock. The readers (DeviceMotion, StageInLocal) take no lock of
// the device's: a writer publishes what it read into a slot of its own and
// a reader reads the slot last published, so a locating call never waits
// for the sampler. The readers need the runtime's lock held by their
// caller (every entry point holds it), which keeps them to one at a time.

// Reads the latest poses (or keeps the last ones during an origin change).
void RefreshDevices();
// A connected device's pose and velocity at `time`, in LOCAL (motion.h):
// interpolated among the poses seen, predicted ahead of them; false while
// it has none or is not connected. Caller holds the runtime's lock.
struct Motion;
bool DeviceMotion(int index, XrTime time, Motion& out);
// The sampler thread that stamps each new pose as it arrives, for the life
// of a session; it reads the poses once before it returns, so that a
// session has them from its start. Called by its owner (xrCreateSession,
// the session's end).
void StartSampling();
void StopSampling();

// STAGE's pose in LOCAL, once learned. Caller holds the runtime's lock.
bool StageInLocal(XrPosef& pose);
// Learns the offset between the two origins (waits a few cycles, at most
// about a second). Caller does not hold the runtime's lock. False when the device did not
// answer for both; once it has answered for origin 0 and not for origin 1,
// it is not asked again in this session (STAGE then has no pose).
bool LearnStageOffset();
// Forgets the offset and the poses: a new session learns them again.
void ResetDevices();

// The fixed transform from a controller's grip pose to its aim pose.
XrPosef AimFromGrip();

}  // namespace krnxr
