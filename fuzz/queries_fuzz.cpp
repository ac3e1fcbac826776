// Arbitrary reply bytes read through every query. The first 728 bytes of the
// input (padded with zeros) become the applied reply; the bytes after them are
// a script of further calls and their arguments. Every result is checked
// against the reply's bytes read at their wire offsets, independently of the
// library's record types: stored bytes come back unchanged, floats bit for
// bit, pose records only into matching elements, names cut and terminated
// within the host's buffer, and events in exactly the order they were queued.
#include "Korrin_Simulator.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "state/snapshot.h"
#include "state/state.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kReplySize = 728;
constexpr std::size_t kPoseSize = 176;
constexpr std::size_t kEventSize = 32;
constexpr std::size_t kNameSize = 32;
constexpr std::uint8_t kUntouched = 0xCD;
static_assert(sizeof(SimulatorState) == kReplySize && sizeof(PoseRecord) == kPoseSize &&
                  sizeof(EventRecord) == kEventSize,
              "wire sizes");

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
    std::fprintf(stderr, "query oracle: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

void Expect(bool condition, const char* what, long a = 0, long b = 0) {
    if (!condition) Fail(what, a, b);
}

// Whether `length` bytes all still hold kUntouched. One memcmp rather than a
// loop: the loop's every comparison would be traced for the fuzzer, and the
// oracle's own branches are no guide to the library's.
bool Untouched(const void* data, std::size_t length) {
    static const std::vector<std::uint8_t> pattern(4 * kPoseSize, kUntouched);
    return length <= pattern.size() && std::memcmp(data, pattern.data(), length) == 0;
}

// The applied reply as raw bytes, read at the offsets of the wire format.
std::uint8_t reply[kReplySize];

std::uint8_t U8(std::size_t offset) { return reply[offset]; }
std::uint32_t U32(std::size_t offset) {
    return static_cast<std::uint32_t>(reply[offset]) | static_cast<std::uint32_t>(reply[offset + 1]) << 8 |
           static_cast<std::uint32_t>(reply[offset + 2]) << 16 | static_cast<std::uint32_t>(reply[offset + 3]) << 24;
}
std::int32_t I32(std::size_t offset) {
    std::uint32_t bits = U32(offset);
    std::int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
std::uint32_t Bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Offset of the status block that a device type selects, or -1.
long StatusOffset(std::int32_t deviceType) {
    switch (deviceType) {
        case 1: return 528;
        case 2: return 540;
        case 3: return 616;
        default: return -1;
    }
}
// Offset of a controller block, or -1.
long ControllerOffset(std::int32_t deviceType) {
    return deviceType == 2 || deviceType == 3 ? StatusOffset(deviceType) : -1;
}
long PressedSlot(std::int32_t inputId) {
    if (inputId >= 0 && inputId <= 9) return inputId;
    if (inputId == 16) return 10;
    if (inputId == 17) return 11;
    return -1;
}
long AnalogSlot(std::int32_t inputId) { return inputId == 16 ? 0 : inputId == 17 ? 1 : -1; }

// What the library is expected to hold besides the reply.
bool active = false;
std::int32_t origin = 0;
// Another origin than the current one: wraps at INT32_MAX, which a fuzzed
// request may have made current.
std::int32_t OtherOrigin() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(origin) + 1u); }
std::deque<EventRecord> queued;
std::vector<std::string> texts;

void Capture(const char* text) { texts.emplace_back(text); }

void ExpectTexts(std::initializer_list<const char*> expected, const char* what) {
    Expect(texts.size() == expected.size(), what, static_cast<long>(texts.size()), static_cast<long>(expected.size()));
    std::size_t i = 0;
    for (const char* text : expected) Expect(texts[i++] == text, what);
    texts.clear();
}

void SetActive(bool value) {
    active = value;
    krn::sessionActive.store(value);
}

void CheckStatus(std::int32_t deviceType) {
    long at = StatusOffset(deviceType);
    bool read = active && at >= 0;
    std::uint8_t connected = KRN_IsDeviceConnected_S(deviceType);
    std::int32_t dof = KRN_GetDegreeOfFreedom_S(deviceType);
    float battery = KRN_GetDeviceBatteryPercentage_S(deviceType);
    Expect(connected == (read ? U8(at) : 0), "connected byte", deviceType, connected);
    Expect(dof == (read ? I32(at + 4) : 0), "degree of freedom", deviceType, dof);
    Expect(Bits(battery) == (read ? U32(at + 8) : 0u), "battery bits", deviceType, static_cast<long>(Bits(battery)));
}

void CheckInputs(std::int32_t deviceType, std::int32_t inputId) {
    long at = active ? ControllerOffset(deviceType) : -1;
    long pressed = at >= 0 ? PressedSlot(inputId) : -1;
    long analog = at >= 0 ? AnalogSlot(inputId) : -1;
    std::uint8_t button = KRN_GetInputButtonState_S(deviceType, inputId);
    std::uint8_t touch = KRN_GetInputTouchState_S(deviceType, inputId);
    AxisValue axis = KRN_GetInputAnalogAxis_S(deviceType, inputId);
    Expect(button == (pressed >= 0 ? U8(at + 12 + pressed) : 0), "pressed byte", deviceType, inputId);
    Expect(touch == (analog >= 0 ? U8(at + 24 + analog) : 0), "touched byte", deviceType, inputId);
    Expect(Bits(axis.x) == (analog >= 0 ? U32(at + 28 + 8 * analog) : 0u), "axis x bits", deviceType, inputId);
    Expect(Bits(axis.y) == (analog >= 0 ? U32(at + 32 + 8 * analog) : 0u), "axis y bits", deviceType, inputId);
    ExpectTexts({}, "input queries deliver no text");
}

// `key` is copied to storage of exactly its length, and the buffer is
// exactly `bufferSize` bytes, so any read or write beyond them is caught.
void CheckParameters(std::int32_t deviceType, const std::string& key, std::uint32_t bufferSize, bool nullBuffer) {
    char* keyCopy = static_cast<char*>(std::malloc(key.size() + 1));
    std::memcpy(keyCopy, key.c_str(), key.size() + 1);
    char* buffer = nullBuffer ? nullptr : static_cast<char*>(std::malloc(bufferSize == 0 ? 1 : bufferSize));
    if (buffer != nullptr) std::memset(buffer, kUntouched, bufferSize);

    std::uint32_t result = KRN_GetParameters_S(deviceType, keyCopy, buffer, bufferSize);

    Expect(result <= kNameSize, "name length above the field", static_cast<long>(result));
    bool served = active && std::strlen(keyCopy) == key.size() && key == "GetRenderModelName" &&
                  (deviceType == 2 || deviceType == 3) && buffer != nullptr && bufferSize >= 30;
    if (served) {
        long at = ControllerOffset(deviceType) + 44;
        const void* nul = std::memchr(reply + at, 0, kNameSize);
        std::uint32_t length = nul != nullptr
                                   ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - (reply + at))
                                   : static_cast<std::uint32_t>(kNameSize);
        Expect(result == length, "name length", static_cast<long>(result), static_cast<long>(length));
        std::uint32_t copied = length < bufferSize - 1 ? length : bufferSize - 1;
        Expect(std::memcmp(buffer, reply + at, copied) == 0, "name characters", static_cast<long>(copied));
        Expect(buffer[copied] == '\0', "name not terminated", static_cast<long>(copied));
        Expect(Untouched(buffer + copied + 1, bufferSize - copied - 1), "buffer written beyond the name",
               static_cast<long>(copied), static_cast<long>(bufferSize));
    } else {
        Expect(result == 0, "refused call returned a length", deviceType, static_cast<long>(result));
        if (buffer != nullptr) Expect(Untouched(buffer, bufferSize), "refused call wrote the buffer", deviceType);
    }
    ExpectTexts({}, "parameter query delivers no text");
    std::free(buffer);
    std::free(keyCopy);
}

// The host's array is three elements and one guard element; nothing may be
// written beyond poseCount elements, nor into an element whose record names
// another origin.
void CheckPose(std::int32_t requested, std::uint32_t poseCount) {
    PoseRecord array[4];
    std::memset(array, kUntouched, sizeof array);
    const std::int32_t before = origin;

    KRN_GetSyncPose_S(requested, array, poseCount);

    bool copies = false;
    if (!active) {
        ExpectTexts({}, "pose query without a session delivered a text");
    } else if (requested != origin) {
        ExpectTexts({"Pose origin is changing!"}, "origin change text");
        origin = requested;
    } else if (poseCount > 3) {
        ExpectTexts({"PoseCount is more than simulator support!"}, "pose count text");
    } else {
        ExpectTexts({}, "pose copy delivered a text");
        copies = true;
    }
    Expect(krn::requestedOrigin.load() == origin, "requested origin", before, requested);
    for (std::uint32_t i = 0; i < 4; ++i) {
        bool copied = copies && i < poseCount && I32(i * kPoseSize + 140) == requested;
        if (copied) {
            Expect(std::memcmp(&array[i], reply + i * kPoseSize, kPoseSize) == 0, "pose record not copied whole", i);
        } else {
            Expect(Untouched(&array[i], kPoseSize), "pose element written", i, static_cast<long>(poseCount));
        }
    }
}

// Holds the library's event lock for a scope.
struct EventLockGuard {
    EventLockGuard() { krn::LockTake(krn::eventLock); }
    ~EventLockGuard() { krn::LockRelease(krn::eventLock); }
};

void QueueEvent(const std::uint8_t* bytes) {
    EventRecord record;
    std::memcpy(&record, bytes, sizeof record);
    EventLockGuard guard;
    krn::eventQueue.push_back(record);
    krn::eventCount.store(krn::eventQueue.size());
    queued.push_back(record);
}

void CheckPoll() {
    EventRecord record;
    std::memset(&record, kUntouched, sizeof record);
    std::uint8_t taken = KRN_PollEventQueue_S(&record);
    if (active && !queued.empty()) {
        Expect(taken == 1, "queued event not taken", static_cast<long>(queued.size()));
        Expect(std::memcmp(&record, &queued.front(), sizeof record) == 0, "event bytes or order");
        queued.pop_front();
    } else {
        Expect(taken == 0, "poll took an event it shouldn't", static_cast<long>(queued.size()), active);
        Expect(Untouched(&record, sizeof record), "false poll wrote the record");
    }
    EventLockGuard guard;
    Expect(krn::eventQueue.size() == queued.size(), "queue length", static_cast<long>(krn::eventQueue.size()),
           static_cast<long>(queued.size()));
}

// Calls outside the contract (null record, array or key) must not crash nor
// change anything.
void CheckNullArguments() {
    Expect(KRN_PollEventQueue_S(nullptr) == 0, "poll into null");
    KRN_GetSyncPose_S(origin, nullptr, 3);
    Expect(KRN_GetParameters_S(2, nullptr, nullptr, 64) == 0, "parameters with null key");
    texts.clear();
    EventLockGuard guard;
    Expect(krn::eventQueue.size() == queued.size(), "null poll changed the queue");
}

// The script after the reply: bytes taken one after another, zero when
// exhausted.
struct Script {
    const std::uint8_t* at;
    const std::uint8_t* end;
    bool Done() const { return at >= end; }
    std::uint8_t Byte() { return at < end ? *at++ : 0; }
    std::int32_t Int32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        std::int32_t value;
        std::memcpy(&value, &v, sizeof value);
        return value;
    }
    // Mostly the values that matter, sometimes any value at all.
    std::int32_t DeviceType() {
        std::uint8_t b = Byte();
        return b < 200 ? static_cast<std::int32_t>(b % 6) - 1 : Int32();
    }
    std::int32_t InputId() {
        std::uint8_t b = Byte();
        return b < 220 ? static_cast<std::int32_t>(b % 20) - 1 : Int32();
    }
    std::int32_t Origin() {
        std::uint8_t b = Byte() % 8;
        if (b == 0) return origin;
        if (b <= 3) return I32((b - 1) * kPoseSize + 140);
        return b == 4 ? OtherOrigin() : Int32();
    }
    std::uint32_t PoseCount() {
        std::uint8_t b = Byte();
        if (b < 240) return b % 5;
        return static_cast<std::uint32_t>(Int32());
    }
    std::string Key() {
        static const char* const kKeys[] = {"GetRenderModelName",  "getRenderModelName", "GETRENDERMODELNAME",
                                            "GetRenderModelName ", "GetRenderModelNam",  "",
                                            "GetRenderModelNameX"};
        std::uint8_t b = Byte();
        if (b < 128) return kKeys[0];
        if (b < 240) return kKeys[b % 7];
        std::string key;
        std::size_t length = Byte() % 24;
        for (std::size_t i = 0; i < length && !Done(); ++i) {
            char c = static_cast<char>(Byte());
            if (c == '\0') break;
            key.push_back(c);
        }
        return key;
    }
};

// The same calls for every reply: every device type and input id that has a
// meaning and the borders around them, every buffer size 0..64, the pose
// origins the reply holds.
void Sweep() {
    const std::int32_t kTypes[] = {INT_MIN, -1, 0, 1, 2, 3, 4, 258, INT_MAX};
    for (std::int32_t type : kTypes) CheckStatus(type);
    for (std::int32_t type : kTypes) {
        for (std::int32_t id = -1; id <= 18; ++id) CheckInputs(type, id);
        for (std::int32_t id : {256, 272, 273, INT_MIN, INT_MAX}) CheckInputs(type, id);
    }
    for (std::int32_t type : {2, 3}) {
        for (std::uint32_t size = 0; size <= 64; ++size) CheckParameters(type, "GetRenderModelName", size, false);
        CheckParameters(type, "GetRenderModelName", 64, true);
        CheckParameters(type, "GetRenderModelName", UINT32_MAX, true);
        for (const char* key : {"getRenderModelName", "GetRenderModelName ", "GetRenderModelNam", ""})
            CheckParameters(type, key, 64, false);
    }
    for (std::int32_t type : {INT_MIN, -1, 0, 1, 4}) CheckParameters(type, "GetRenderModelName", 64, false);

    const std::uint32_t kCounts[] = {0, 1, 2, 3, 4, 0x80000000u, UINT32_MAX};
    for (int pose = 0; pose < 3; ++pose) {
        std::int32_t candidate = I32(pose * kPoseSize + 140);
        for (std::uint32_t count : kCounts) {
            CheckPose(candidate, count);  // may only switch the origin
            CheckPose(candidate, count);  // copies, if the count allows
        }
    }
    CheckPose(OtherOrigin(), 3);
    CheckPose(origin, 3);

    // As the loop does with a reply that flags an event.
    if (U8(692) != 0) QueueEvent(reply + 696);
    while (!queued.empty()) CheckPoll();
    CheckPoll();
    CheckNullArguments();
}

// With no session every query answers its zero value and changes nothing.
void CheckInactive() {
    SetActive(false);
    for (std::int32_t type : {1, 2, 3}) {
        CheckStatus(type);
        CheckInputs(type, 16);
        CheckParameters(type, "GetRenderModelName", 64, false);
    }
    CheckPose(origin, 3);
    CheckPose(OtherOrigin(), 3);
    CheckPoll();
    CheckNullArguments();
    SetActive(true);
}

}  // namespace

// Publishes `reply` as the loop would apply it.
void Publish() {
    SimulatorState state;
    std::memcpy(&state, reply, sizeof state);
    krn::LockState();
    // Stamped as the loop stamps an applied reply: the connected query reads
    // a reply older than the silence bound as no device.
    krn::lastReplyAppliedMs.store(krn::TickMilliseconds(), std::memory_order_relaxed);
    krn::PublishSnapshot(state);
    krn::UnlockState();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetPrintCallback(Capture);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::memset(reply, 0, sizeof reply);
    std::memcpy(reply, data, size < kReplySize ? size : kReplySize);
    Publish();
    origin = 0;
    krn::requestedOrigin.store(0);
    texts.clear();
    SetActive(true);

    Sweep();
    CheckInactive();

    Script script{data + (size < kReplySize ? size : kReplySize), data + size};
    while (!script.Done()) {
        switch (script.Byte() % 9) {
            case 0: CheckStatus(script.DeviceType()); break;
            case 1: {
                std::int32_t type = script.DeviceType();
                CheckInputs(type, script.InputId());
                break;
            }
            case 2: {
                std::int32_t type = script.DeviceType();
                std::uint32_t bufferSize = script.Byte() % 65;
                CheckParameters(type, script.Key(), bufferSize, false);
                break;
            }
            case 3: {
                std::int32_t requested = script.Origin();
                CheckPose(requested, script.PoseCount());
                break;
            }
            case 4: {
                std::uint8_t event[kEventSize];
                for (auto& b : event) b = script.Byte();
                QueueEvent(event);
                break;
            }
            case 5: CheckPoll(); break;
            case 6: SetActive(!active); break;
            case 7: CheckNullArguments(); break;
            case 8: {
                // A new reply over part of the old one, as the next cycle
                // would apply it.
                std::size_t at = script.Byte() * 3u % kReplySize;
                std::uint8_t length = script.Byte() % 16;
                for (std::uint8_t i = 0; i < length && at + i < kReplySize; ++i) reply[at + i] = script.Byte();
                Publish();
                break;
            }
        }
    }

    // Leave the library as the next input expects it: no session, no events.
    SetActive(true);
    while (!queued.empty()) CheckPoll();
    CheckPoll();
    SetActive(false);
    return 0;
}
