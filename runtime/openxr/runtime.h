// The runtime's objects and the one lock that guards them.
//
// Every OpenXR handle is a number that names an entry of one table; a handle
// that is not in the table, or names an object of another kind, is
// XR_ERROR_HANDLE_INVALID. Destroying an object removes it and its children.
//
// Lock rule: `RuntimeLock()` guards every object, the path table, the event
// queue and the device cache. Each entry point takes it for its whole call,
// except while xrWaitFrame sleeps. Functions marked "caller holds the lock"
// assert it in debug builds.
#pragma once

#include <openxr/openxr.h>

#include "Korrin_Simulator.h"
#include "korrin.h"

#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krnxr {

// ---- the lock

// The runtime's lock: a word taken and given back with one atomic operation
// each while no other thread wants it, with a mutex and a condition for the
// threads that wait. Defined here, as Guard is, so that an entry point's
// lock and unlock are no calls of their own: they are a fair part of a
// cheap call's cost, and under MinGW a std::mutex runs through the POSIX
// threading layer's functions besides.
class RuntimeMutex {
public:
    void lock() {
        int free = 0;
        if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire)) Wait();
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) Wake();
    }

private:
    void Wait() {
        // Marked as wanted (2) before each wait, so that the holder's unlock
        // wakes a waiter; the wait lock keeps that wake from falling between
        // the mark and the wait.
        std::unique_lock<std::mutex> wait(waitLock_);
        while (state_.exchange(2, std::memory_order_acquire) != 0) woken_.wait(wait);
    }
    void Wake() {
        std::lock_guard<std::mutex> wake(waitLock_);
        woken_.notify_one();
    }
    std::atomic<int> state_{0};  // 0 free, 1 held, 2 held with threads waiting
    std::mutex waitLock_;
    std::condition_variable woken_;
};

inline RuntimeMutex g_runtimeLock;
inline RuntimeMutex& RuntimeLock() { return g_runtimeLock; }
// The lock's owner, for the debug checks (assert) only: release builds
// keep none.
#ifdef NDEBUG
inline constexpr bool kTrackLockOwner = false;
#else
inline constexpr bool kTrackLockOwner = true;
#endif
inline std::atomic<std::thread::id> g_runtimeLockOwner{};
// Debug check that the calling thread holds RuntimeLock() (debug builds
// only). Relaxed: a thread compares the owner with itself only, and the one
// value it can find equal is one it stored itself.
inline bool LockHeldHere() { return g_runtimeLockOwner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
#define KRNXR_ASSERT_LOCKED() assert(::krnxr::LockHeldHere())

// Takes RuntimeLock() and records its owner for the debug checks.
class Guard {
public:
    Guard() { Relock(); }
    ~Guard() {
        if (held_) Unlock();
    }
    void Unlock() {
        if (kTrackLockOwner) g_runtimeLockOwner.store(std::thread::id(), std::memory_order_relaxed);
        held_ = false;
        g_runtimeLock.unlock();
    }
    void Relock() {
        g_runtimeLock.lock();
        if (kTrackLockOwner) g_runtimeLockOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        held_ = true;
    }
    // Lockable, so that a condition variable can wait on the guard.
    void lock() { Relock(); }
    void unlock() { Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    bool held_ = false;
};

// ---- objects

enum class Kind { Instance, Session, Space, ActionSet, Action, Swapchain, Messenger };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    uint64_t handle = 0;
    uint64_t parent = 0;  // the instance or session it belongs to
};

// Registers an object; returns its handle. Caller holds the lock.
uint64_t Register(std::unique_ptr<Object> object);
// Removes an object (not its children). Caller holds the lock.
void Unregister(uint64_t handle);
// The object of a handle if it is of that kind, else null. Caller holds the lock.
Object* Find(uint64_t handle, Kind kind);
template <typename T>
T* FindAs(uint64_t handle) {
    return static_cast<T*>(Find(handle, T::kKind));
}
template <typename H>
uint64_t Raw(H handle) {
    return reinterpret_cast<uint64_t>(handle);
}
template <typename H>
H AsHandle(uint64_t raw) {
    return reinterpret_cast<H>(raw);
}
// Every live handle of a kind whose parent is `parent` (a scan of every
// object). Caller holds the lock.
std::vector<uint64_t> Children(uint64_t parent, Kind kind);
// Counts the objects registered and removed: what is derived from the
// objects holds while it is unchanged. Caller holds the lock. Here, not in
// the table's file, so that a check of it per call costs no call.
inline uint64_t g_objectsVersion = 0;  // counted by Register and Unregister
inline uint64_t ObjectsVersion() {
    KRNXR_ASSERT_LOCKED();
    return g_objectsVersion;
}

// ---- the instance

struct Instance : Object {
    static constexpr Kind kKind = Kind::Instance;
    Instance() : Object(kKind) {}
    // The OpenXR version the application asked for (1.0 or 1.1): a 1.0
    // instance sees nothing of what 1.1 made core.
    XrVersion apiVersion = XR_MAKE_VERSION(1, 0, 0);
    bool headless = false;
    bool timeConversion = false;
    bool systemGot = false;
    // The extensions the application enabled, as it named them.
    std::vector<std::string> extensions;
    // Graphics extensions whose requirements call the application has made
    // (a session of that API needs it first).
    std::vector<std::string> graphicsRequirementsQueried;
    std::string applicationName;
    // Why the last xrGetSystem found no device, as reported.
    std::string lastSystemError;
    std::deque<XrEventDataBuffer> events;
    // Suggested bindings by profile path: (action handle, binding path).
    std::map<XrPath, std::vector<std::pair<uint64_t, XrPath>>> suggested;
};

constexpr XrSystemId kSystemId = 1;
// The display's refresh period when the application chooses none (90 Hz).
constexpr XrDuration kFramePeriod = 11'111'111;

// The one instance, or null. Caller holds the lock.
Instance* TheInstance();
// Checks an instance handle: null when invalid. Caller holds the lock.
Instance* CheckInstance(XrInstance instance);
// XR_SUCCESS for the instance's system, else XR_ERROR_SYSTEM_INVALID.
XrResult CheckSystem(const Instance& instance, XrSystemId systemId);
// Whether the instance enabled an extension.
bool Enabled(const Instance& instance, const char* extension);
// Debug messengers (debug_utils.cpp). Caller holds the lock.
// The messengers of XrInstanceCreateInfo's next chain, for the instance's life.
void AddCreateInfoMessengers(Instance& instance, const void* next);
// Says `text` on standard error and to every messenger of `instance` (if
// any) that takes general errors.
void Report(const Instance* instance, const std::string& text);

// Forgets the objects' names and the sessions' labels (the instance is gone).
void ForgetDebugNames();

// Whether the instance asked for OpenXR 1.1 or later.
inline bool AtLeast11(const Instance& instance) { return XR_VERSION_MINOR(instance.apiVersion) >= 1; }

// XR_EXT_conformance_automation (automation.cpp): offered only when
// KORRIN_OPENXR_AUTOMATION=1, since it lets an application override the
// device's inputs. Its functions by name, null for other names.
bool AutomationOffered();
PFN_xrVoidFunction AutomationFunction(const char* name);
// Queues an event on the instance. Caller holds the lock.
void QueueEvent(Instance& instance, const void* event, size_t size);

// ---- paths (per process; one instance at a time)

// XR_NULL_PATH for a string that is not a well-formed path.
XrPath PathOf(const std::string& text);
// "" when `path` names no path. Caller holds the lock.
const std::string* PathText(XrPath path);

// ---- the session

enum Hand { kLeft = 0, kRight = 1 };
constexpr int kHands = 2;

struct ActionHandState {
    bool active = false;
    bool changed = false;
    XrTime lastChange = 0;
    float value = 0;  // boolean as 0 or 1, float
    XrVector2f vector{0, 0};
};

struct GraphicsSession;    // graphics.h
struct ProfilePath;        // profiles.h
struct SessionAutomation;  // automation.h
struct Action;
struct Space;

// One binding of an action in the profile chosen for a hand.
struct Bound {
    const ProfilePath* path;
    int hand;
};

struct Session : Object {
    static constexpr Kind kKind = Kind::Session;
    Session();
    ~Session() override;
    XrSessionState state = XR_SESSION_STATE_UNKNOWN;
    bool running = false;
    bool exitRequested = false;
    bool headless = false;
    std::unique_ptr<GraphicsSession> graphics;
    // Frame loop.
    bool waiting = false;     // a thread is inside xrWaitFrame
    bool waited = false;      // an xrWaitFrame not yet followed by xrBeginFrame
    bool begun = false;       // an xrBeginFrame not yet followed by xrEndFrame
    bool frameEnded = false;  // a frame has ended since xrBeginSession
    XrTime nextWake = 0;
    XrTime lastDisplayTime = 0;
    XrDuration framePeriod = kFramePeriod;
    // Action sets attached (empty until xrAttachSessionActionSets).
    bool attached = false;
    std::vector<uint64_t> attachedSets;
    std::array<XrPath, kHands> chosenProfile{XR_NULL_PATH, XR_NULL_PATH};
    std::array<XrPath, kHands> currentProfile{XR_NULL_PATH, XR_NULL_PATH};
    // Each attached action's bindings, resolved at attach time (nothing can
    // change them afterwards).
    std::map<uint64_t, std::vector<Bound>> bindings;
    // What the application set through XR_EXT_conformance_automation, kept
    // by automation.cpp (which owns it); null while it has set nothing.
    const SessionAutomation* automation = nullptr;
    // States of the last xrSyncActions: action handle -> per hand, [2] = any.
    std::map<uint64_t, std::array<ActionHandState, kHands + 1>> actionStates;
    // What xrSyncActions goes through for the active sets it was last
    // given, made when those or the objects change (actions.cpp): an
    // application syncs the same sets every frame.
    struct SyncPlan {
        struct Entry {
            const Action* action;
            std::array<ActionHandState, kHands + 1>* states;  // in actionStates
            // Its bindings on the active hands of its set, where no set of
            // a higher priority binds the same source.
            std::vector<Bound> sources;
        };
        bool made = false;
        uint64_t objectsVersion = 0;
        std::vector<XrActiveActionSet> activeSets;
        std::vector<Entry> entries;
        // The session's action spaces without a subaction path.
        std::vector<Space*> followers;
    } syncPlan;
};

// ---- spaces

struct Space : Object {
    static constexpr Kind kKind = Kind::Space;
    Space() : Object(kKind) {}
    bool isAction = false;
    XrReferenceSpaceType referenceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
    uint64_t action = 0;
    XrPath subactionPath = XR_NULL_PATH;
    // An action space without a subaction path follows one hand: the first
    // the action was active on at an xrSyncActions, for the space's life
    // (actions.cpp); -1 until then.
    int trackedHand = -1;
    XrPosef poseInSpace{{0, 0, 0, 1}, {0, 0, 0}};
};

// ---- actions

struct ActionSet : Object {
    static constexpr Kind kKind = Kind::ActionSet;
    ActionSet() : Object(kKind) {}
    std::string name, localizedName;
    uint32_t priority = 0;
    bool attached = false;
    // Every subaction path its actions declared, also of those destroyed
    // since: xrSyncActions takes these for the set.
    std::vector<XrPath> subactionPaths;
};

struct Action : Object {
    static constexpr Kind kKind = Kind::Action;
    Action() : Object(kKind) {}
    std::string name, localizedName;
    XrActionType type = XR_ACTION_TYPE_BOOLEAN_INPUT;
    std::vector<XrPath> subactionPaths;
    uint64_t instance = 0;
};

// ---- swapchains

struct SwapchainImages;  // graphics.h

struct Swapchain : Object {
    static constexpr Kind kKind = Kind::Swapchain;
    Swapchain();
    ~Swapchain() override;
    XrSwapchainCreateInfo info{};
    uint32_t imageCount = 0;
    std::deque<uint32_t> acquired;  // acquired, oldest first
    bool waitedOldest = false;      // the oldest acquired image has been waited for
    uint32_t nextAcquire = 0;
    int64_t lastReleased = -1;
    std::unique_ptr<SwapchainImages> images;
};

// ---- helpers shared by the entry points

// The two-call idiom: count output and capacity check.
template <typename T>
XrResult FillArray(uint32_t capacity, uint32_t* countOutput, T* out, const std::vector<T>& items) {
    if (countOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *countOutput = static_cast<uint32_t>(items.size());
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < items.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    if (out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    for (size_t i = 0; i < items.size(); ++i) out[i] = items[i];
    return XR_SUCCESS;
}
XrResult FillString(uint32_t capacity, uint32_t* countOutput, char* buffer, const std::string& text);

// Checks a session or swapchain handle: null when invalid. Caller holds the lock.
inline Session* CheckSession(XrSession session) { return FindAs<Session>(Raw(session)); }
Swapchain* CheckSwapchain(XrSwapchain swapchain);

// Moves a running session from READY on to FOCUSED (unless it is exiting).
// Caller holds the lock.
void Synchronize(Session& session);
// Signalled whenever a session's frame state changes (a frame waited for,
// begun, the session ended): xrWaitFrame waits on it with the lock's guard.
std::condition_variable_any& FrameCondition();

// Queues a session state change. Caller holds the lock.
void SetSessionState(Session& session, XrSessionState state);
// Destroys a session and its spaces and swapchains. Caller holds the lock.
void DestroySessionObjects(uint64_t session);

// Drains the library's event queue: its device events are not OpenXR events.
void DrainDeviceEvents(const KorrinApi* api = LoadedKorrin());

// A name of an action or action set: non-empty, lower-case path characters.
bool WellFormedName(const char* name, size_t size);

}  // namespace krnxr
