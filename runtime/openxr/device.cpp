#include "device.h"

#include "platform/host_os.h"
#include "runtime.h"
#include "xr_pose.h"

#include <climits>
#include <mutex>

namespace krnxr {
namespace {

// Guards what follows. Taken inside the runtime's lock or without it, never
// the other way round, and never held while waiting for the device.
std::mutex g_deviceLock;
DevicePose g_devices[3];
// A thread is learning the stage offset: it switches the library's origin,
// so the poses are not read meanwhile (the last ones stand).
bool g_learning = false;
bool g_stageKnown = false;
// The device answered for origin 0 but never for origin 1: it has no floor
// level, and asking again would stall a frame each time.
bool g_stageRefused = false;
XrPosef g_stageInLocal{};

// Reads the headset's record for `origin`, asking for it first; waits until
// a reply made for it has been applied or the bound passes.
bool ReadHeadsetFor(const KorrinApi& api, int origin, XrPosef& pose) {
    XrTime deadline = os::Now() + 500'000'000;
    for (;;) {
        PoseRecord records[3];
        for (PoseRecord& r : records) r.originModel = INT_MIN;
        api.getSyncPose(origin, records, 3);
        if (records[0].originModel == origin) {
            pose = PoseFromMatrix(records[0].poseMatrix);
            return true;
        }
        if (os::Now() > deadline) return false;
        os::SleepUntil(os::Now() + 2'000'000);
    }
}

}  // namespace

void RefreshDevices() {
    const KorrinApi* api = LoadedKorrin();
    if (api == nullptr) return;
    std::lock_guard<std::mutex> lock(g_deviceLock);
    if (g_learning) return;
    PoseRecord records[3];
    for (PoseRecord& r : records) r.originModel = INT_MIN;
    api->getSyncPose(kLocalOrigin, records, 3);
    for (int i = 0; i < 3; ++i) {
        g_devices[i].connected = api->connected(i + 1) != 0;
        if (records[i].originModel == kLocalOrigin) {
            g_devices[i].pose = PoseFromMatrix(records[i].poseMatrix);
            g_devices[i].known = true;
        }
    }
}

DevicePose Device(int index) {
    std::lock_guard<std::mutex> lock(g_deviceLock);
    return g_devices[index];
}

bool StageInLocal(XrPosef& pose) {
    std::lock_guard<std::mutex> lock(g_deviceLock);
    if (!g_stageKnown) return false;
    pose = g_stageInLocal;
    return true;
}

bool LearnStageOffset() {
    assert(!LockHeldHere());  // it waits for the device
    const KorrinApi* api = LoadedKorrin();
    if (api == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(g_deviceLock);
        if (g_stageRefused || g_learning) return false;
        g_learning = true;
    }
    XrPosef stageHead, localHead;
    bool stage = ReadHeadsetFor(*api, kStageOrigin, stageHead);
    // Back to LOCAL whatever happened: it is the origin every other read uses.
    bool local = ReadHeadsetFor(*api, kLocalOrigin, localHead);
    std::lock_guard<std::mutex> lock(g_deviceLock);
    g_learning = false;
    if (local && !stage) g_stageRefused = true;
    if (!stage || !local) return false;
    // The same head in both: stage_head = stageFromLocal * local_head, and
    // STAGE's pose in LOCAL is the inverse of stageFromLocal.
    XrPosef stageFromLocal = Compose(stageHead, Inverse(localHead));
    g_stageInLocal = Inverse(stageFromLocal);
    g_stageKnown = true;
    return true;
}

void ResetDevices() {
    std::lock_guard<std::mutex> lock(g_deviceLock);
    for (DevicePose& d : g_devices) d = DevicePose{};
    g_stageKnown = false;
    g_stageRefused = false;
}

XrPosef AimFromGrip() {
    // The device reports one pose per controller, taken as the grip; the aim
    // ray starts 5 cm ahead of it (along the grip's -z) in the same
    // orientation.
    return {{0, 0, 0, 1}, {0, 0, -0.05f}};
}

}  // namespace krnxr
