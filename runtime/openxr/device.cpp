#include "device.h"

#include "motion.h"

#include "platform/host_os.h"
#include "runtime.h"
#include "xr_pose.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

namespace krnxr {
namespace {

// Guards what follows. Taken inside the runtime's lock or without it, never
// the other way round, and never held while waiting for the device.
std::mutex g_deviceLock;
DevicePose g_devices[3];
// Each device's poses with the time each was first seen, and the matrix
// last read, by which a new pose is told from the one before.
PoseHistory g_histories[3];
float g_lastMatrix[3][16];
// The sampler: a thread of the runtime's that reads the poses every
// millisecond while a session exists, so that each new pose is stamped
// within about a millisecond of the reply that brought it. The library
// gives no time of its own; reads by the application's calls alone come
// once or twice a frame, many milliseconds apart.
std::atomic<bool> g_samplerStop{false};
// An application that exits with its session still there leaves the
// sampler running when the runtime's statics are destroyed (or the loader
// unloads it): stopped and joined then, before its code goes away.
struct Sampler {
    std::thread thread;
    ~Sampler() {
        if (!thread.joinable()) return;
        g_samplerStop = true;
        thread.join();
    }
} g_sampler;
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

// Reads the poses and stamps those that changed. Caller holds the device lock.
void ReadLocked(const KorrinApi& api) {
    if (g_learning) return;
    PoseRecord records[3];
    for (PoseRecord& r : records) r.originModel = INT_MIN;
    api.getSyncPose(kLocalOrigin, records, 3);
    XrTime now = os::Now();
    for (int i = 0; i < 3; ++i) {
        bool connected = api.connected(i + 1) != 0;
        // A device that drops out and comes back may be anywhere: its motion
        // starts anew.
        if (!connected) ClearHistory(g_histories[i]);
        g_devices[i].connected = connected;
        if (records[i].originModel != kLocalOrigin) continue;
        bool changed =
            !g_devices[i].known || std::memcmp(g_lastMatrix[i], records[i].poseMatrix, sizeof g_lastMatrix[i]) != 0;
        g_devices[i].pose = PoseFromMatrix(records[i].poseMatrix);
        g_devices[i].known = true;
        std::memcpy(g_lastMatrix[i], records[i].poseMatrix, sizeof g_lastMatrix[i]);
        if (changed && connected) AddSample(g_histories[i], now, g_devices[i].pose);
    }
}

void Sample() {
    while (!g_samplerStop.load()) {
        const KorrinApi* api = LoadedKorrin();
        if (api != nullptr) {
            std::lock_guard<std::mutex> lock(g_deviceLock);
            ReadLocked(*api);
        }
        os::SleepUntil(os::Now() + 1'000'000);
    }
}

}  // namespace

void RefreshDevices() {
    const KorrinApi* api = LoadedKorrin();
    if (api == nullptr) return;
    std::lock_guard<std::mutex> lock(g_deviceLock);
    ReadLocked(*api);
}

bool DeviceMotion(int index, XrTime time, Motion& out) {
    std::lock_guard<std::mutex> lock(g_deviceLock);
    const DevicePose& d = g_devices[index];
    if (!d.connected || !d.known) return false;
    if (!MotionAt(g_histories[index], time, os::Now(), out)) {
        out = {d.pose, {0, 0, 0}, {0, 0, 0}};
    }
    return true;
}

void StartSampling() {
    if (g_sampler.thread.joinable()) return;
    g_samplerStop = false;
    g_sampler.thread = std::thread(&Sample);
}

void StopSampling() {
    if (!g_sampler.thread.joinable()) return;
    g_samplerStop = true;
    g_sampler.thread.join();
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
    for (PoseHistory& h : g_histories) ClearHistory(h);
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
