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

// What the spaces read of the devices, as of one read: each device's pose
// and its poses with the time each was first seen, and STAGE's offset.
struct Snapshot {
    DevicePose devices[3];
    PoseHistory histories[3];
    bool stageKnown = false;
    XrPosef stageInLocal{};
};

// The writers' side. g_deviceLock guards what follows down to g_back: it is
// taken inside the runtime's lock or without it, never the other way
// round, and never held while waiting for the device. Only writers take
// it.
std::mutex g_deviceLock;
std::atomic<std::thread::id> g_deviceOwner{};  // for the debug checks
Snapshot g_latest;
// The matrix last read of each device, by which a new pose is told from
// the one before.
float g_lastMatrix[3][16];
// When the last read began, and the longest span between
// two reads over which a new pose is stamped at the middle (ReadLocked).
XrTime g_previousRead = 0;
constexpr XrTime kStampSpanLimit = 5'000'000;
// A thread is learning the stage offset: it switches the library's origin,
// so the poses are not read meanwhile (the last ones stand).
bool g_learning = false;
// The device answered for origin 0 but never for origin 1: it has no floor
// level, and asking again would stall a frame each time.
bool g_stageRefused = false;

// What the readers see: three copies of a snapshot, one the readers read
// (g_front), one the writers fill (g_back) and the one last published
// between them (in g_middle, with kFresh while no reader has taken it).
// A writer fills its copy and swaps it for the middle one; a reader that
// finds the middle one fresh swaps its own for it. Each side only touches
// the copy it holds, and the swaps (acquire-release) hand a copy over
// whole, so a reader never waits for a writer nor sees half a snapshot.
Snapshot g_slots[3];
constexpr int kFresh = 4;
std::atomic<int> g_middle{1};
int g_back = 2;   // guarded by g_deviceLock
int g_front = 0;  // guarded by the runtime's lock, which every reader holds
// When the device was last read (or found unchanged): the present as the
// readers judge it, a millisecond late at most while the sampler runs. A
// reader asks no clock of its own, which costs more than the rest of a
// locate under Wine.
std::atomic<XrTime> g_lastRead{0};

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

// Takes the device lock and records its owner for the debug checks.
class DeviceGuard {
public:
    DeviceGuard() {
        g_deviceLock.lock();
        g_deviceOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~DeviceGuard() {
        g_deviceOwner.store(std::thread::id(), std::memory_order_relaxed);
        g_deviceLock.unlock();
    }
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;
};

[[maybe_unused]] bool DeviceLockHeldHere() {
    return g_deviceOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Hands g_latest to the readers. Caller holds the device lock.
void PublishLocked() {
    assert(DeviceLockHeldHere());
    g_slots[g_back] = g_latest;
    g_back = g_middle.exchange(g_back | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

// The snapshot last published. Caller holds the runtime's lock; the
// reference holds until the next call, which may hand that copy back to
// the writers (each reader copies out what it needs before it returns).
const Snapshot& Published() {
    KRNXR_ASSERT_LOCKED();
    if ((g_middle.load(std::memory_order_relaxed) & kFresh) != 0)
        g_front = g_middle.exchange(g_front, std::memory_order_acq_rel) & ~kFresh;
    return g_slots[g_front];
}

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

// Reads the poses, stamps those that changed, and publishes when anything
// did. Caller holds the device lock.
void ReadLocked(const KorrinApi& api) {
    assert(DeviceLockHeldHere());
    if (g_learning) {
        // The poses stand meanwhile, and grow older.
        g_lastRead.store(os::Now(), std::memory_order_relaxed);
        return;
    }
    PoseRecord records[3];
    for (PoseRecord& r : records) r.originModel = INT_MIN;
    XrTime before = os::Now();
    api.getSyncPose(kLocalOrigin, records, 3);
    XrTime now = os::Now();
    // A pose this read sees first came between the read before and this
    // one: stamped at the middle of that span, it is as often early as late,
    // where the time of this read would make every stamp late by half the
    // sampler's period on average (1.3 ms under Wine, whose timers wake it
    // less often), a lag the extrapolation would carry into every frame.
    // After a pause of the reads (a stage offset learnt, a sampler started)
    // the span says nothing, and this read's time stands.
    XrTime stamp = g_previousRead > 0 && before - g_previousRead < kStampSpanLimit
                       ? g_previousRead + (before - g_previousRead) / 2
                       : before;
    g_previousRead = before;
    bool publish = false;
    for (int i = 0; i < 3; ++i) {
        DevicePose& device = g_latest.devices[i];
        bool connected = api.connected(i + 1) != 0;
        // A device that drops out and comes back may be anywhere: its motion
        // starts anew.
        if (!connected && g_latest.histories[i].count > 0) {
            ClearHistory(g_latest.histories[i]);
            publish = true;
        }
        if (connected != device.connected) publish = true;
        device.connected = connected;
        if (records[i].originModel != kLocalOrigin) continue;
        bool changed =
            !device.known || std::memcmp(g_lastMatrix[i], records[i].poseMatrix, sizeof g_lastMatrix[i]) != 0;
        if (!changed) continue;
        device.pose = PoseFromMatrix(records[i].poseMatrix);
        device.known = true;
        std::memcpy(g_lastMatrix[i], records[i].poseMatrix, sizeof g_lastMatrix[i]);
        if (connected) AddSample(g_latest.histories[i], stamp, device.pose);
        publish = true;
    }
    if (publish) PublishLocked();
    g_lastRead.store(now, std::memory_order_relaxed);
}

void Sample() {
    while (!g_samplerStop.load()) {
        const KorrinApi* api = LoadedKorrin();
        if (api != nullptr) {
            DeviceGuard lock;
            ReadLocked(*api);
        }
        os::SleepUntil(os::Now() + 1'000'000);
    }
}

}  // namespace

void RefreshDevices() {
    const KorrinApi* api = LoadedKorrin();
    if (api == nullptr) return;
    DeviceGuard lock;
    ReadLocked(*api);
}

bool DeviceMotion(int index, XrTime time, Motion& out) {
    const Snapshot& s = Published();
    const DevicePose& d = s.devices[index];
    if (!d.connected || !d.known) return false;
    if (!MotionAt(s.histories[index], time, g_lastRead.load(std::memory_order_relaxed), out)) {
        out = {d.pose, {0, 0, 0}, {0, 0, 0}};
    }
    return true;
}

void StartSampling() {
    if (g_sampler.thread.joinable()) return;
    RefreshDevices();
    g_samplerStop = false;
    g_sampler.thread = std::thread(&Sample);
}

void StopSampling() {
    if (!g_sampler.thread.joinable()) return;
    g_samplerStop = true;
    g_sampler.thread.join();
}

bool StageInLocal(XrPosef& pose) {
    const Snapshot& s = Published();
    if (!s.stageKnown) return false;
    pose = s.stageInLocal;
    return true;
}

bool LearnStageOffset() {
    assert(!LockHeldHere());  // it waits for the device
    const KorrinApi* api = LoadedKorrin();
    if (api == nullptr) return false;
    {
        DeviceGuard lock;
        if (g_stageRefused || g_learning) return false;
        g_learning = true;
    }
    XrPosef stageHead, localHead;
    bool stage = ReadHeadsetFor(*api, kStageOrigin, stageHead);
    // Back to LOCAL whatever happened: it is the origin every other read uses.
    bool local = ReadHeadsetFor(*api, kLocalOrigin, localHead);
    DeviceGuard lock;
    g_learning = false;
    if (local && !stage) g_stageRefused = true;
    if (!stage || !local) return false;
    // The same head in both: stage_head = stageFromLocal * local_head, and
    // STAGE's pose in LOCAL is the inverse of stageFromLocal.
    XrPosef stageFromLocal = Compose(stageHead, Inverse(localHead));
    g_latest.stageInLocal = Inverse(stageFromLocal);
    g_latest.stageKnown = true;
    PublishLocked();
    return true;
}

void ResetDevices() {
    DeviceGuard lock;
    g_latest = Snapshot{};
    g_stageRefused = false;
    PublishLocked();
}

XrPosef AimFromGrip() {
    // The device reports one pose per controller, taken as the grip; the aim
    // ray starts 5 cm ahead of it (along the grip's -z) in the same
    // orientation.
    return {{0, 0, 0, 1}, {0, 0, -0.05f}};
}

}  // namespace krnxr
