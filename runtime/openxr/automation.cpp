// XR_EXT_conformance_automation: an application (the conformance suite)
// sets the inputs and poses the device would report, so that tests that
// need a person pressing buttons run unattended.
//
// What is set belongs to one session and one hand; it is kept here by the
// session's handle (handles are never reused) and dropped once the session
// is gone. Setting a hand inactive disconnects its controller and forgets
// its values: a controller that comes back starts released.
#include "automation.h"

#include "api.h"
#include "platform/host_os.h"
#include "profiles.h"
#include "runtime.h"
#include "xr_pose.h"

#include <cmath>
#include <cstring>

namespace krnxr {

bool AutomationOffered() { return os::Environment("KORRIN_OPENXR_AUTOMATION") == "1"; }

namespace {

struct InputValue {
    float value = 0;
    XrVector2f vector{0, 0};
};

struct Location {
    uint64_t space = 0;  // 0: none set
    XrPosef pose{};
};

struct HandOverride {
    int active = -1;  // -1 never set, else 0 or 1
    std::map<std::string, InputValue> inputs;
    std::array<Location, 2> locations;  // the grip pose (grip_surface too), the aim pose
};

}  // namespace

struct SessionAutomation {
    std::array<HandOverride, kHands> hands;
};

namespace {

// By session handle. Caller holds the lock.
std::map<uint64_t, SessionAutomation>& Overrides() {
    KRNXR_ASSERT_LOCKED();
    static std::map<uint64_t, SessionAutomation> overrides;
    return overrides;
}

// The session's, made if need be; the session points at it from then on
// (the map's entries stay where they are, and the entry outlives the
// session). Caller holds the lock.
SessionAutomation& SetFor(Session& session) {
    SessionAutomation& automation = Overrides()[session.handle];
    session.automation = &automation;
    return automation;
}

const HandOverride* OverrideOf(const SessionAutomation& automation, int hand) {
    if (hand < 0 || hand >= kHands) return nullptr;
    return &automation.hands[hand];
}

// The session of a call, checked, with the instance that enabled the
// extension; forgets the overrides of sessions that are gone. Caller holds
// the lock.
XrResult CheckCall(XrSession session, Session*& s, const Instance*& inst) {
    s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    inst = FindAs<Instance>(s->parent);
    if (inst == nullptr || !Enabled(*inst, XR_EXT_CONFORMANCE_AUTOMATION_EXTENSION_NAME))
        return XR_ERROR_FUNCTION_UNSUPPORTED;
    for (auto it = Overrides().begin(); it != Overrides().end();)
        it = FindAs<Session>(it->first) == nullptr ? Overrides().erase(it) : std::next(it);
    return XR_SUCCESS;
}

// The hand a top-level path names: only the two controllers can be driven.
XrResult CheckHand(XrPath topLevelPath, int& hand) {
    const std::string* top = PathText(topLevelPath);
    if (top == nullptr) return XR_ERROR_PATH_INVALID;
    hand = HandOf(*top);
    return hand < 0 ? XR_ERROR_PATH_UNSUPPORTED : XR_SUCCESS;
}

// The entry of an input source on the hand: in the hand's chosen profile
// first, else in any profile of the instance's version. Its component names
// the input from then on, so that ".../select" and ".../select/click" are
// one input. Caller holds the lock.
XrResult CheckSource(const Session& s, const Instance& inst, int hand, XrPath inputSourcePath,
                     const ProfilePath*& found) {
    const std::string* source = PathText(inputSourcePath);
    if (source == nullptr) return XR_ERROR_PATH_INVALID;
    bool v11 = AtLeast11(inst);
    std::vector<const Profile*> order;
    if (s.chosenProfile[hand] != XR_NULL_PATH) order.push_back(FindProfile(*PathText(s.chosenProfile[hand]), v11));
    for (const Profile& p : AllProfiles())
        if (v11 || !p.since11) order.push_back(&p);
    for (const Profile* p : order) {
        found = p == nullptr ? nullptr : FindProfilePath(*p, *source, v11);
        if (found != nullptr && HandOf(found->user) == hand) return XR_SUCCESS;
    }
    found = nullptr;
    return XR_ERROR_PATH_UNSUPPORTED;
}

// Sets one input's value.
XrResult SetInput(XrSession session, XrPath topLevelPath, XrPath inputSourcePath, InputValue value) {
    Guard guard;
    Session* s;
    const Instance* inst;
    if (XrResult r = CheckCall(session, s, inst); r != XR_SUCCESS) return r;
    if (!std::isfinite(value.value) || !std::isfinite(value.vector.x) || !std::isfinite(value.vector.y))
        return XR_ERROR_VALIDATION_FAILURE;
    int hand;
    if (XrResult r = CheckHand(topLevelPath, hand); r != XR_SUCCESS) return r;
    const ProfilePath* p;
    if (XrResult r = CheckSource(*s, *inst, hand, inputSourcePath, p); r != XR_SUCCESS) return r;
    SetFor(*s).hands[hand].inputs[p->component] = value;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrSetInputDeviceActiveEXT(XrSession session, XrPath interactionProfile,
                                                         XrPath topLevelPath, XrBool32 isActive) {
    Guard guard;
    Session* s;
    const Instance* inst;
    if (XrResult r = CheckCall(session, s, inst); r != XR_SUCCESS) return r;
    const std::string* profileText = PathText(interactionProfile);
    if (profileText == nullptr) return XR_ERROR_PATH_INVALID;
    const Profile* profile = FindProfile(*profileText, AtLeast11(*inst));
    if (profile == nullptr) return XR_ERROR_PATH_UNSUPPORTED;
    int hand;
    if (XrResult r = CheckHand(topLevelPath, hand); r != XR_SUCCESS) return r;
    bool onHand = false;
    for (const ProfilePath& p : profile->paths) onHand = onHand || HandOf(p.user) == hand;
    if (!onHand) return XR_ERROR_PATH_UNSUPPORTED;
    // The profile is the application's hint of the controller it pretends
    // to hold; the hand keeps the profile chosen from the suggestions.
    HandOverride& o = SetFor(*s).hands[hand];
    o.active = isActive ? 1 : 0;
    if (!isActive) {
        o.inputs.clear();
        o.locations = {};
    }
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrSetInputDeviceStateBoolEXT(XrSession session, XrPath topLevelPath,
                                                            XrPath inputSourcePath, XrBool32 state) {
    return SetInput(session, topLevelPath, inputSourcePath, {state ? 1.0f : 0.0f, {0, 0}});
}

XRAPI_ATTR XrResult XRAPI_CALL xrSetInputDeviceStateFloatEXT(XrSession session, XrPath topLevelPath,
                                                             XrPath inputSourcePath, float state) {
    return SetInput(session, topLevelPath, inputSourcePath, {state, {0, 0}});
}

XRAPI_ATTR XrResult XRAPI_CALL xrSetInputDeviceStateVector2fEXT(XrSession session, XrPath topLevelPath,
                                                                XrPath inputSourcePath, XrVector2f state) {
    return SetInput(session, topLevelPath, inputSourcePath, {0, state});
}

XRAPI_ATTR XrResult XRAPI_CALL xrSetInputDeviceLocationEXT(XrSession session, XrPath topLevelPath,
                                                           XrPath inputSourcePath, XrSpace space, XrPosef pose) {
    Guard guard;
    Session* s;
    const Instance* inst;
    if (XrResult r = CheckCall(session, s, inst); r != XR_SUCCESS) return r;
    Space* base = FindAs<Space>(Raw(space));
    if (base == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (base->parent != s->handle) return XR_ERROR_VALIDATION_FAILURE;
    if (!PoseIsValid(pose)) return XR_ERROR_POSE_INVALID;
    int hand;
    if (XrResult r = CheckHand(topLevelPath, hand); r != XR_SUCCESS) return r;
    const ProfilePath* p;
    if (XrResult r = CheckSource(*s, *inst, hand, inputSourcePath, p); r != XR_SUCCESS) return r;
    if (p->kind != SourceKind::GripPose && p->kind != SourceKind::AimPose) return XR_ERROR_PATH_UNSUPPORTED;
    SetFor(*s).hands[hand].locations[p->kind == SourceKind::AimPose ? 1 : 0] = {base->handle, pose};
    return XR_SUCCESS;
}

struct Entry {
    const char* name;
    PFN_xrVoidFunction function;
};

const Entry kFunctions[] = {
    {"xrSetInputDeviceActiveEXT", reinterpret_cast<PFN_xrVoidFunction>(&xrSetInputDeviceActiveEXT)},
    {"xrSetInputDeviceStateBoolEXT", reinterpret_cast<PFN_xrVoidFunction>(&xrSetInputDeviceStateBoolEXT)},
    {"xrSetInputDeviceStateFloatEXT", reinterpret_cast<PFN_xrVoidFunction>(&xrSetInputDeviceStateFloatEXT)},
    {"xrSetInputDeviceStateVector2fEXT", reinterpret_cast<PFN_xrVoidFunction>(&xrSetInputDeviceStateVector2fEXT)},
    {"xrSetInputDeviceLocationEXT", reinterpret_cast<PFN_xrVoidFunction>(&xrSetInputDeviceLocationEXT)},
};

}  // namespace

PFN_xrVoidFunction AutomationFunction(const char* name) {
    for (const Entry& e : kFunctions)
        if (std::strcmp(e.name, name) == 0) return e.function;
    return nullptr;
}

bool ControllerConnectedAsSet(const SessionAutomation& automation, int hand, bool device) {
    KRNXR_ASSERT_LOCKED();
    const HandOverride* o = OverrideOf(automation, hand);
    return o == nullptr || o->active < 0 ? device : o->active == 1;
}

bool AutomationDrivenAsSet(const SessionAutomation& automation, int hand) {
    KRNXR_ASSERT_LOCKED();
    const HandOverride* o = OverrideOf(automation, hand);
    return o != nullptr && o->active == 1;
}

bool AutomationInputAsSet(const SessionAutomation& automation, int hand, const std::string& component, float& value,
                          XrVector2f& vector) {
    KRNXR_ASSERT_LOCKED();
    const HandOverride* o = OverrideOf(automation, hand);
    if (o == nullptr) return false;
    auto it = o->inputs.find(component);
    if (it != o->inputs.end()) {
        value = it->second.value;
        vector = it->second.vector;
        return true;
    }
    // ".../thumbstick/x" from a vector set for ".../thumbstick".
    size_t slash = component.rfind('/');
    std::string axis = component.substr(slash + 1);
    if (axis != "x" && axis != "y") return false;
    it = o->inputs.find(component.substr(0, slash));
    if (it == o->inputs.end()) return false;
    value = axis == "x" ? it->second.vector.x : it->second.vector.y;
    vector = {0, 0};
    return true;
}

bool AutomationLocationAsSet(const SessionAutomation& automation, int hand, bool aim, uint64_t& space, XrPosef& pose) {
    KRNXR_ASSERT_LOCKED();
    const HandOverride* o = OverrideOf(automation, hand);
    if (o == nullptr) return false;
    const Location& l = o->locations[aim ? 1 : 0];
    if (l.space == 0 || FindAs<Space>(l.space) == nullptr) return false;
    space = l.space;
    pose = l.pose;
    return true;
}

}  // namespace krnxr
