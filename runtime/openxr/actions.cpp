// Action sets, actions, suggested bindings, and the actions' states read
// from the device's inputs.
#include "api.h"
#include "automation.h"
#include "device.h"
#include "platform/host_os.h"
#include "profiles.h"
#include "runtime.h"
#include "xr_pose.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace krnxr {
namespace {

// Pose sources carry no number to read. Read returns early for these kinds, xrSyncActions makes
// their action active from the binding alone, and PoseHandOf later uses the grip or aim
// distinction to tell its caller which pose is meant.
bool IsPoseKind(SourceKind k) { return k == SourceKind::GripPose || k == SourceKind::AimPose; }

// Whether an action of `type` can read a source of `kind` (the conversions
// OpenXR defines: boolean <-> float; vector2f and poses only as such).
bool Compatible(XrActionType type, SourceKind kind) {
    switch (type) {
        case XR_ACTION_TYPE_BOOLEAN_INPUT:
        case XR_ACTION_TYPE_FLOAT_INPUT:
            // SourceKind::None passes here although Read gets no device value for it: the binding
            // is kept, contributes nothing from the device, and comes alive only when automation
            // drives the controller. An analog source on a boolean action is also accepted,
            // because xrSyncActions turns it into on or off with kPressThreshold. A whole Stick is
            // refused, since it yields a vector and would leave the float at 0.
            return kind == SourceKind::Button || kind == SourceKind::Touch || kind == SourceKind::TriggerValue ||
                   kind == SourceKind::StickX || kind == SourceKind::StickY || kind == SourceKind::None;
        // One axis of a stick is not enough for a vector action, because Read fills the vector
        // only for the Stick kind and leaves it at (0, 0) for StickX and StickY.
        case XR_ACTION_TYPE_VECTOR2F_INPUT: return kind == SourceKind::Stick || kind == SourceKind::None;
        case XR_ACTION_TYPE_POSE_INPUT: return IsPoseKind(kind);
        case XR_ACTION_TYPE_VIBRATION_OUTPUT: return kind == SourceKind::Haptic;
        default: return false;
    }
}

// The bindings of one action in the session's chosen profiles, both hands.
std::vector<Bound> ResolveBindings(const Session& s, const Action& action) {
    // Order matters in this list: the left hand's bindings come first, and within a hand they keep
    // the order of the suggestion. PoseHandOf and the follower loop in xrSyncActions both take the
    // first entry that fits.
    std::vector<Bound> out;
    Instance* inst = FindAs<Instance>(action.instance);
    if (inst == nullptr) return out;
    bool v11 = AtLeast11(*inst);
    for (int hand = 0; hand < kHands; ++hand) {
        XrPath chosen = s.chosenProfile[hand];
        // ChooseProfiles found no usable suggestion for this hand, so it contributes no bindings.
        if (chosen == XR_NULL_PATH) continue;
        // The path text can be dereferenced because a chosen profile is a key of inst->suggested,
        // and xrSuggestInteractionProfileBindings stores a key only after its text was found.
        const Profile* profile = FindProfile(*PathText(chosen), v11);
        auto it = inst->suggested.find(chosen);
        if (profile == nullptr || it == inst->suggested.end()) continue;
        for (auto& [actionHandle, bindingPath] : it->second) {
            if (actionHandle != action.handle) continue;
            const ProfilePath* p = FindProfilePath(*profile, *PathText(bindingPath), v11);
            // A suggestion is not checked against the action's type when it is made, so a mismatch
            // is dropped here without an error: a float action suggested on a grip pose simply
            // gets no binding from it. The hand test is needed because one profile lists the paths
            // of both hands, and both hands may have chosen the same profile.
            if (p == nullptr || HandOf(p->user) != hand || !Compatible(action.type, p->kind)) continue;
            // The pointer is also the identity of the source: MakeSyncPlan uses it with the hand
            // as a map key, so two actions on the same input must get the same ProfilePath.
            out.push_back({p, hand});
        }
    }
    return out;
}

// One source's value now: as a float (booleans 0 or 1) and as a vector.
struct Reading {
    // False differs from a reading of zero. A source that is not live is skipped by xrSyncActions
    // and cannot make its action active, while a live source at zero does.
    bool live = false;  // the source is on a connected controller and the device has it
    // From the device only one of the two fields is filled: a Stick sets the vector, and the other
    // kinds that are read set this value. The field that was not filled stays zero.
    float value = 0;
    XrVector2f vector{0, 0};
};

// Every input is read here. What an application set through
// XR_EXT_conformance_automation comes before the device; a controller the
// application drives reads zero where it set nothing, and has every path of
// its profile. `automation` is the session's (AutomationOf). Caller holds
// the lock.
Reading Read(const KorrinApi* api, const SessionAutomation* automation, const ProfilePath& p, int hand) {
    Reading r;
    // Hand 0 becomes device type 2 and hand 1 device type 3, the numbers the library's queries
    // expect.
    int device = KRN_DEVICE_CONTROLLER_0 + hand;
    if (IsPoseKind(p.kind) || p.kind == SourceKind::Haptic) return r;
    // A null api counts as a disconnected controller, so the device queries further down are
    // reached only with an api present.
    bool deviceConnected = api != nullptr && api->connected(device) != 0;
    // Automation can declare a controller present while the device reports none, so this test may
    // pass with deviceConnected false. That is why deviceConnected is tested again before the
    // device is queried.
    if (!ControllerConnected(automation, hand, deviceConnected)) return r;
    // AutomationInput gets the first say and receives the value and vector to fill in. If it has
    // nothing for this component but the application drives the controller, the reading stays at
    // its zero defaults and is still live, so the device cannot leak into a driven controller.
    if (AutomationInput(automation, hand, p.component, r.value, r.vector) || AutomationDriven(automation, hand)) {
        r.live = true;
        return r;
    }
    // This has to follow the automation block. Placed before it, a path the device lacks could not
    // be driven by the application, nor could a controller that is not really connected.
    if (p.kind == SourceKind::None || !deviceConnected) return r;
    r.live = true;
    switch (p.kind) {
        // The library returns the stored byte, where any nonzero value means pressed, so it is
        // reduced to exactly 0 or 1 before it is combined with other sources.
        case SourceKind::Button: r.value = api->button(device, p.input) != 0 ? 1.0f : 0.0f; break;
        case SourceKind::Touch: r.value = api->touch(device, p.input) != 0 ? 1.0f : 0.0f; break;
        // A trigger reports its travel in x alone; y of this axis is not used.
        case SourceKind::TriggerValue: r.value = api->axis(device, 17).x; break;
        case SourceKind::StickX: r.value = api->axis(device, 16).x; break;
        case SourceKind::StickY: r.value = api->axis(device, 16).y; break;
        case SourceKind::Stick: {
            AxisValue a = api->axis(device, 16);
            r.vector = {a.x, a.y};
            break;
        }
        default: break;
    }
    // An infinity would win the comparison by magnitude in xrSyncActions, and a NaN differs even
    // from itself, which would mark a state as changed at each sync. Device values are therefore
    // replaced by zero here; automation values have already returned above.
    if (!std::isfinite(r.value)) r.value = 0;
    // One bad component discards the whole vector, so a NaN in x does not leave a direction made
    // of y alone.
    if (!std::isfinite(r.vector.x) || !std::isfinite(r.vector.y)) r.vector = {0, 0};
    return r;
}

// The bindings resolved when the action's set was attached.
const std::vector<Bound>& BindingsOf(const Session& s, const Action& action) {
    // A shared empty list lets the function return a reference even for an action without an
    // entry, for example one whose set this session never attached.
    static const std::vector<Bound> none;
    auto it = s.bindings.find(action.handle);
    return it == s.bindings.end() ? none : it->second;
}

// The list is filled once, by xrAttachSessionActionSets, and holds handles rather than pointers,
// so this is a plain comparison that does not look the set up.
bool ActionSetAttached(const Session& s, uint64_t set) {
    return std::find(s.attachedSets.begin(), s.attachedSets.end(), set) != s.attachedSets.end();
}

// Which of an action's states a subaction path asks for: 0 left, 1 right,
// kHands for none; -1 when the action does not have it.
int StateIndex(const Action& action, XrPath subactionPath, XrResult& error) {
    // Callers look at error only when the returned index is negative; it is set here so that it
    // always has a defined value.
    error = XR_SUCCESS;
    // No subaction path asks for the action as a whole, which has its own slot after the two
    // hands. xrSyncActions fills that slot from the sources of both hands.
    if (subactionPath == XR_NULL_PATH) return kHands;
    const std::string* text = PathText(subactionPath);
    if (text == nullptr) {
        error = XR_ERROR_PATH_INVALID;
        return -1;
    }
    // The path exists but the action did not declare it when it was created. This is a different
    // error from a path value that names nothing.
    if (std::find(action.subactionPaths.begin(), action.subactionPaths.end(), subactionPath) ==
        action.subactionPaths.end()) {
        error = XR_ERROR_PATH_UNSUPPORTED;
        return -1;
    }
    int hand = HandOf(*text);
    // The head and the gamepad can be declared but have no slot. With two hands the result is 3,
    // past the last slot 2; StateOf maps this to the shared inactive state, and the other callers
    // only check that it is not negative.
    return hand < 0 ? kHands + 1 : hand;  // another top-level path: never bound here
}

// Chooses, for each hand, the profile the application suggested that the
// device serves first (profiles.cpp's preference). Caller holds the lock.
void ChooseProfiles(Session& s, const Instance& inst) {
    bool v11 = AtLeast11(inst);
    // Each hand chooses for itself, so the two hands can end up with different profiles when the
    // application's suggestions cover them differently.
    for (int hand = 0; hand < kHands; ++hand) {
        const Profile* best = nullptr;
        XrPath bestPath = XR_NULL_PATH;
        for (auto& [profilePath, bindings] : inst.suggested) {
            const Profile* p = FindProfile(*PathText(profilePath), v11);
            // A profile the table does not offer at this API version cannot be chosen.
            if (p == nullptr) continue;
            bool onHand = false;
            for (auto& [actionHandle, bindingPath] : bindings) {
                Action* a = FindAs<Action>(actionHandle);
                const ProfilePath* pp = FindProfilePath(*p, *PathText(bindingPath), v11);
                // A suggestion counts for a hand only if at least one of its actions still exists,
                // belongs to a set attached to this session and is bound on that hand. A profile
                // bound only on the right thus never becomes the left hand's choice. Actions
                // destroyed since the suggestion fail the null test.
                if (a && pp && HandOf(pp->user) == hand && ActionSetAttached(s, a->parent)) onHand = true;
            }
            // The lowest preference number wins: of two profiles with 1 and 4 on the same hand,
            // the one with 1 is taken. The comparison is strict, so on a tie the first one visited
            // stays.
            if (onHand && (best == nullptr || p->preference < best->preference)) {
                best = p;
                bestPath = profilePath;
            }
        }
        // Without a fitting suggestion this stores XR_NULL_PATH, which gives the hand no bindings
        // and keeps its current profile null even while the controller is connected.
        s.chosenProfile[hand] = bestPath;
    }
}

// The current profile of each hand is the chosen one while its controller
// is connected (or the application says it is, through automation); a
// change is announced. Caller holds the lock.
void UpdateCurrentProfiles(const KorrinApi* api, Session& s, const SessionAutomation* automation) {
    // One flag serves both hands, so two controllers that connect in the same sync lead to one
    // event. It is queued after the loop, when both current profiles are already up to date.
    bool changed = false;
    for (int hand = 0; hand < kHands; ++hand) {
        bool connected = ControllerConnected(automation, hand,
                                             api != nullptr && api->connected(KRN_DEVICE_CONTROLLER_0 + hand) != 0);
        // Losing the controller clears only the current profile. The chosen one stays, so the same
        // profile and bindings return when the controller reconnects.
        XrPath now = connected ? s.chosenProfile[hand] : XR_NULL_PATH;
        if (now != s.currentProfile[hand]) changed = true;
        s.currentProfile[hand] = now;
    }
    Instance* inst = changed ? FindAs<Instance>(s.parent) : nullptr;
    if (inst != nullptr) {
        XrEventDataInteractionProfileChanged event{};
        event.type = XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED;
        event.session = AsHandle<XrSession>(s.handle);
        QueueEvent(*inst, &event, sizeof event);
    }
}

// Both names arrive in fixed-size character arrays. Searching for the terminator within the
// array's size comes first, because the callers afterwards compare and copy the names as ordinary
// C strings, which would read past an unterminated array.
bool CreateNameChecks(const char* name, size_t nameSize, const char* localized, size_t localizedSize, XrResult& error) {
    // Empty (or unterminated) is a missing name; characters a path
    // component cannot hold make a name that cannot be part of a path.
    if (name[0] == '\0' || std::memchr(name, '\0', nameSize) == nullptr) {
        error = XR_ERROR_NAME_INVALID;
        return false;
    }
    if (!WellFormedName(name, nameSize)) {
        error = XR_ERROR_PATH_FORMAT_INVALID;
        return false;
    }
    // The localized name is for display, so it only has to be present and terminated; its
    // characters are not restricted as those of the path name are.
    if (localized[0] == '\0' || std::memchr(localized, '\0', localizedSize) == nullptr) {
        error = XR_ERROR_LOCALIZED_NAME_INVALID;
        return false;
    }
    return true;
}

}  // namespace

// Finds the hand whose pose an action space follows at the moment, or returns -1 when there is
// none. The first matching binding decides, and aim is written only when a hand is returned, so
// callers must not read it after -1.
int PoseHandOf(const Session& session, const Space& space, bool& aim) {
    KRNXR_ASSERT_LOCKED();
    // By the action's handle: a space outlives its action, and keeps the
    // bindings and the last state the session holds for it.
    auto bindings = session.bindings.find(space.action);
    auto states = session.actionStates.find(space.action);
    // Bindings appear when the set is attached and states when the first sync makes its plan, so
    // before either of these the space follows nothing.
    if (bindings == session.bindings.end() || states == session.actionStates.end()) return -1;
    // A space with a subaction path is tied to that hand. Otherwise it uses the hand xrSyncActions
    // gave it, which is negative until the action has been active on one. A path such as
    // /user/head gives -1 as well, and no binding has that hand.
    int hand = space.subactionPath != XR_NULL_PATH ? HandOf(*PathText(space.subactionPath)) : space.trackedHand;
    for (const Bound& b : bindings->second) {
        if (b.hand != hand || session.currentProfile[b.hand] == XR_NULL_PATH) continue;
        // Only while the action is active: its set was synced.
        if (!states->second[b.hand].active) continue;
        // If the action is bound to both grip and aim on this hand, the one suggested first is
        // used, since the function returns right here.
        aim = b.path->kind == SourceKind::AimPose;
        return b.hand;
    }
    return -1;
}

// ---- action sets and actions

XRAPI_ATTR XrResult XRAPI_CALL xrCreateActionSet(XrInstance instance, const XrActionSetCreateInfo* createInfo,
                                                 XrActionSet* actionSet) {
    // The lock taken here is held until the function returns. Each entry point in this file starts
    // this way, because the helpers they call expect the lock to be held already.
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (createInfo == nullptr || actionSet == nullptr || createInfo->type != XR_TYPE_ACTION_SET_CREATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    XrResult error;
    // The names must pass before the loop below compares them, since those comparisons need
    // terminated strings.
    if (!CreateNameChecks(createInfo->actionSetName, XR_MAX_ACTION_SET_NAME_SIZE, createInfo->localizedActionSetName,
                          XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE, error))
        return error;
    // Names have to be unique among the sets of this instance only. The path name is compared
    // before the localized one, which decides the error when both collide.
    for (uint64_t other : Children(inst->handle, Kind::ActionSet)) {
        ActionSet* set = FindAs<ActionSet>(other);
        if (set->name == createInfo->actionSetName) return XR_ERROR_NAME_DUPLICATED;
        if (set->localizedName == createInfo->localizedActionSetName) return XR_ERROR_LOCALIZED_NAME_DUPLICATED;
    }
    // Nothing is created or written to the output until all checks have passed, so a failed call
    // leaves no set behind.
    auto made = std::make_unique<ActionSet>();
    made->parent = inst->handle;
    made->name = createInfo->actionSetName;
    made->localizedName = createInfo->localizedActionSetName;
    made->priority = createInfo->priority;
    *actionSet = AsHandle<XrActionSet>(Register(std::move(made)));
    return XR_SUCCESS;
}

// Destroying a set also destroys its actions, so handles to those actions stop working even though
// the application never destroyed them one by one.
XRAPI_ATTR XrResult XRAPI_CALL xrDestroyActionSet(XrActionSet actionSet) {
    Guard guard;
    if (FindAs<ActionSet>(Raw(actionSet)) == nullptr) return XR_ERROR_HANDLE_INVALID;
    // Its actions go with it; a session it is attached to keeps no state of
    // them that could be read through a dead handle.
    for (uint64_t action : Children(Raw(actionSet), Kind::Action)) Unregister(action);
    Unregister(Raw(actionSet));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrCreateAction(XrActionSet actionSet, const XrActionCreateInfo* createInfo,
                                              XrAction* action) {
    Guard guard;
    ActionSet* set = FindAs<ActionSet>(Raw(actionSet));
    if (set == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (createInfo == nullptr || action == nullptr || createInfo->type != XR_TYPE_ACTION_CREATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    // Only the five core action types go on; the rest of the code relies on this and has no
    // handling for another type.
    switch (createInfo->actionType) {
        case XR_ACTION_TYPE_BOOLEAN_INPUT:
        case XR_ACTION_TYPE_FLOAT_INPUT:
        case XR_ACTION_TYPE_VECTOR2F_INPUT:
        case XR_ACTION_TYPE_POSE_INPUT:
        case XR_ACTION_TYPE_VIBRATION_OUTPUT: break;
        default: return XR_ERROR_VALIDATION_FAILURE;
    }
    // A session resolves the bindings of a set's actions once, when the set is attached. An action
    // added later would never get any, so creation is refused from then on.
    if (set->attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
    XrResult error;
    if (!CreateNameChecks(createInfo->actionName, XR_MAX_ACTION_NAME_SIZE, createInfo->localizedActionName,
                          XR_MAX_LOCALIZED_ACTION_NAME_SIZE, error))
        return error;
    if (createInfo->countSubactionPaths > 0 && createInfo->subactionPaths == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    std::vector<XrPath> subactions;
    // Each subaction path is checked in turn: it must name something, be one of the four supported
    // top-level paths, and not be repeated. Head and gamepad are accepted, but no source here is
    // ever bound to them, so their state reads as inactive.
    for (uint32_t i = 0; i < createInfo->countSubactionPaths; ++i) {
        XrPath p = createInfo->subactionPaths[i];
        const std::string* text = PathText(p);
        if (text == nullptr) return XR_ERROR_PATH_INVALID;
        if (*text != "/user/hand/left" && *text != "/user/hand/right" && *text != "/user/head" &&
            *text != "/user/gamepad")
            return XR_ERROR_PATH_UNSUPPORTED;
        if (std::find(subactions.begin(), subactions.end(), p) != subactions.end()) return XR_ERROR_PATH_UNSUPPORTED;
        subactions.push_back(p);
    }
    // Action names are unique within their set, not across the instance: two sets may each have an
    // action called "grab".
    for (uint64_t other : Children(set->handle, Kind::Action)) {
        Action* a = FindAs<Action>(other);
        if (a->name == createInfo->actionName) return XR_ERROR_NAME_DUPLICATED;
        if (a->localizedName == createInfo->localizedActionName) return XR_ERROR_LOCALIZED_NAME_DUPLICATED;
    }
    auto made = std::make_unique<Action>();
    made->parent = set->handle;
    // The instance is kept in the action itself, so ResolveBindings and the check for foreign
    // actions in xrSuggestInteractionProfileBindings need not go through the set.
    made->instance = set->parent;
    made->name = createInfo->actionName;
    made->localizedName = createInfo->localizedActionName;
    made->type = createInfo->actionType;
    made->subactionPaths = subactions;
    // The set gathers the union of its actions' paths: one action with left and another with left
    // and right give left and right. MakeSyncPlan checks the subaction path of an active set
    // against this list.
    for (XrPath p : subactions)
        if (std::find(set->subactionPaths.begin(), set->subactionPaths.end(), p) == set->subactionPaths.end())
            set->subactionPaths.push_back(p);
    *action = AsHandle<XrAction>(Register(std::move(made)));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrDestroyAction(XrAction action) {
    Guard guard;
    if (FindAs<Action>(Raw(action)) == nullptr) return XR_ERROR_HANDLE_INVALID;
    // Only the action object is removed. Suggestion lists still hold the handle, which
    // ChooseProfiles skips once it no longer resolves, and PoseHandOf still finds the session's
    // bindings and states for spaces made from the action.
    Unregister(Raw(action));
    return XR_SUCCESS;
}

// ---- bindings

XRAPI_ATTR XrResult XRAPI_CALL xrSuggestInteractionProfileBindings(
    XrInstance instance, const XrInteractionProfileSuggestedBinding* suggestedBindings) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (suggestedBindings == nullptr || suggestedBindings->type != XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING ||
        suggestedBindings->countSuggestedBindings == 0 || suggestedBindings->suggestedBindings == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    const std::string* profileText = PathText(suggestedBindings->interactionProfile);
    if (profileText == nullptr) return XR_ERROR_PATH_INVALID;
    bool v11 = AtLeast11(*inst);
    const Profile* profile = FindProfile(*profileText, v11);
    if (profile == nullptr) return XR_ERROR_PATH_UNSUPPORTED;
    // The pairs are collected aside and stored only after each one has passed. A call that fails
    // halfway therefore leaves an earlier suggestion for the same profile as it was.
    std::vector<std::pair<uint64_t, XrPath>> list;
    for (uint32_t i = 0; i < suggestedBindings->countSuggestedBindings; ++i) {
        const XrActionSuggestedBinding& b = suggestedBindings->suggestedBindings[i];
        Action* action = FindAs<Action>(Raw(b.action));
        // An action of another instance is treated like an unknown handle.
        if (action == nullptr || action->instance != inst->handle) return XR_ERROR_HANDLE_INVALID;
        ActionSet* set = FindAs<ActionSet>(action->parent);
        // Bindings are resolved at attach time, so a suggestion for an attached set could no
        // longer take effect and is refused.
        if (set == nullptr || set->attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
        const std::string* bindingText = PathText(b.binding);
        if (bindingText == nullptr) return XR_ERROR_PATH_INVALID;
        // The full binding path must be one the profile offers at the instance's API version; a
        // known path from another profile is still unsupported here.
        const ProfilePath* p = FindProfilePath(*profile, *bindingText, v11);
        if (p == nullptr) return XR_ERROR_PATH_UNSUPPORTED;
        // A binding on a top-level path the action does not list.
        if (!action->subactionPaths.empty()) {
            // An action that lists subaction paths may be bound only below those. With only
            // /user/hand/left declared, a binding under /user/hand/right fails the whole call. An
            // action without any declared path may be bound on either hand.
            XrPath user = PathOf(p->user);
            if (std::find(action->subactionPaths.begin(), action->subactionPaths.end(), user) ==
                action->subactionPaths.end())
                return XR_ERROR_PATH_UNSUPPORTED;
        }
        // The handle is stored rather than a pointer, because the action may be destroyed before
        // the suggestion is used.
        list.emplace_back(action->handle, b.binding);
    }
    // A later suggestion for the same profile replaces the earlier one.
    inst->suggested[suggestedBindings->interactionProfile] = list;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrAttachSessionActionSets(XrSession session,
                                                         const XrSessionActionSetsAttachInfo* attachInfo) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (attachInfo == nullptr || attachInfo->type != XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO ||
        attachInfo->countActionSets == 0 || attachInfo->actionSets == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    // Sets can be attached once per session and cannot be added later, so the application has to
    // pass them all in this one call.
    if (s->attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
    std::vector<uint64_t> sets;
    for (uint32_t i = 0; i < attachInfo->countActionSets; ++i) {
        ActionSet* set = FindAs<ActionSet>(Raw(attachInfo->actionSets[i]));
        // The set and the session must belong to the same instance.
        if (set == nullptr || set->parent != s->parent) return XR_ERROR_HANDLE_INVALID;
        sets.push_back(set->handle);
    }
    // Marking starts only after the whole list has been checked; otherwise one bad handle would
    // leave earlier sets locked against new actions and suggestions without being attached.
    for (uint64_t set : sets) FindAs<ActionSet>(set)->attached = true;
    s->attached = true;
    // These steps depend on each other: ChooseProfiles asks which sets are attached, and
    // ResolveBindings reads the profiles it chose. Choosing before this assignment would find no
    // attached set and leave both hands without a profile.
    s->attachedSets = sets;
    s->syncPlan = Session::SyncPlan{};  // made for no sets attached
    ChooseProfiles(*s, *FindAs<Instance>(s->parent));
    // The result is kept for the life of the attachment. An action without a usable suggestion
    // gets an empty list, which keeps it inactive.
    for (uint64_t set : sets)
        for (uint64_t action : Children(set, Kind::Action))
            s->bindings[action] = ResolveBindings(*s, *FindAs<Action>(action));
    // The hands' current profiles follow at the next xrSyncActions: only
    // there may their change be announced.
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetCurrentInteractionProfile(XrSession session, XrPath topLevelUserPath,
                                                              XrInteractionProfileState* interactionProfile) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (interactionProfile == nullptr || interactionProfile->type != XR_TYPE_INTERACTION_PROFILE_STATE)
        return XR_ERROR_VALIDATION_FAILURE;
    const std::string* user = PathText(topLevelUserPath);
    if (user == nullptr) return XR_ERROR_PATH_INVALID;
    if (*user != "/user/hand/left" && *user != "/user/hand/right" && *user != "/user/head" && *user != "/user/gamepad")
        return XR_ERROR_PATH_UNSUPPORTED;
    // The path is checked first, so a bad path is reported as such even before any set is
    // attached.
    if (!s->attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    int hand = HandOf(*user);
    // Head and gamepad have no profile and answer with the null path. For a hand this is what the
    // last xrSyncActions settled, so it is also null between attaching and the first sync, even
    // with a connected controller.
    interactionProfile->interactionProfile = hand < 0 ? XR_NULL_PATH : s->currentProfile[hand];
    return XR_SUCCESS;
}

// ---- states

namespace {

// Whether a sync names the active sets the session's plan was made for.
bool SameActiveSets(const Session::SyncPlan& plan, const XrActionsSyncInfo& syncInfo) {
    // Equal counts make the index into plan.activeSets valid in the loop below. The comparison
    // follows the order given, so the same sets in another order are taken as different; that only
    // costs a new plan.
    if (plan.activeSets.size() != syncInfo.countActiveActionSets) return false;
    for (uint32_t i = 0; i < syncInfo.countActiveActionSets; ++i) {
        const XrActiveActionSet& a = syncInfo.activeActionSets[i];
        const XrActiveActionSet& b = plan.activeSets[i];
        if (a.actionSet != b.actionSet || a.subactionPath != b.subactionPath) return false;
    }
    return true;
}

// Checks a sync's active sets and makes the session's plan for them: which
// bindings of which actions it reads, and the action spaces that may take
// a hand. Everything here follows from the active sets and the objects
// alone (the bindings, the priorities and the sets' subaction paths are
// fixed once the sets are attached), so the plan holds until either
// changes. Caller holds the lock. Never inlined: the maps and lists it
// builds would weigh on every sync's entry and exit (the registers saved).
[[gnu::noinline]] XrResult MakeSyncPlan(Session& s, const XrActionsSyncInfo& syncInfo) {
    KRNXR_ASSERT_LOCKED();
    // Which hands of which sets are active: set -> {left, right}.
    std::map<uint64_t, std::array<bool, kHands>> active;
    for (uint32_t i = 0; i < syncInfo.countActiveActionSets; ++i) {
        const XrActiveActionSet& a = syncInfo.activeActionSets[i];
        ActionSet* set = FindAs<ActionSet>(Raw(a.actionSet));
        // Each of these checks returns before s.syncPlan is touched, so a sync refused for its
        // active sets leaves the earlier plan in place.
        if (set == nullptr) return XR_ERROR_HANDLE_INVALID;
        if (!ActionSetAttached(s, set->handle)) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
        // The entry starts as {false, false} and is shared by repeated mentions of the set: naming
        // it once with left and once with right activates both hands.
        auto& hands = active[set->handle];
        if (a.subactionPath == XR_NULL_PATH) {
            hands = {true, true};
            continue;
        }
        const std::string* text = PathText(a.subactionPath);
        if (text == nullptr) return XR_ERROR_PATH_INVALID;
        // Only a subaction path one of the set's actions declares.
        if (std::find(set->subactionPaths.begin(), set->subactionPaths.end(), a.subactionPath) ==
            set->subactionPaths.end())
            return XR_ERROR_PATH_UNSUPPORTED;
        int hand = HandOf(*text);
        // A declared path such as /user/head passes the checks but activates neither hand.
        if (hand >= 0) hands[hand] = true;
    }
    auto isActive = [&](uint64_t set, int hand) {
        auto it = active.find(set);
        return it != active.end() && it->second[hand];
    };
    // An input source bound in several active sets goes to the sets of the
    // highest priority among them only: source (hand, path) -> priority.
    std::map<std::pair<int, const ProfilePath*>, uint32_t> topPriority;
    for (uint64_t setHandle : s.attachedSets) {
        uint32_t priority = FindAs<ActionSet>(setHandle)->priority;
        // This first pass finds the highest priority for each source, and the second pass below
        // keeps the bindings that reach it. If sets of priority 1 and 5 both bind the left
        // trigger, the top is 5 and only the second set reads it. With equal priorities both do.
        for (uint64_t actionHandle : Children(setHandle, Kind::Action))
            for (const Bound& b : BindingsOf(s, *FindAs<Action>(actionHandle))) {
                if (!isActive(setHandle, b.hand)) continue;
                // A new entry starts at 0, the lowest value of the unsigned priority, so the first
                // set seen replaces it correctly.
                uint32_t& top = topPriority[{b.hand, b.path}];
                top = std::max(top, priority);
            }
    }
    // The plan is built in a local and moved into the session at the very end, so the session
    // never holds a half-made one.
    Session::SyncPlan plan;
    plan.made = true;
    plan.objectsVersion = ObjectsVersion();
    // With a count of zero the array pointer may be null, so it is not touched.
    if (syncInfo.countActiveActionSets > 0)
        plan.activeSets.assign(syncInfo.activeActionSets, syncInfo.activeActionSets + syncInfo.countActiveActionSets);
    for (uint64_t setHandle : s.attachedSets) {
        uint32_t priority = FindAs<ActionSet>(setHandle)->priority;
        for (uint64_t actionHandle : Children(setHandle, Kind::Action)) {
            const Action& action = *FindAs<Action>(actionHandle);
            // Each attached action gets an entry, even one without an active source. An entry with
            // no sources is what makes xrSyncActions reset the action to inactive once its set is
            // left out of a sync. Indexing actionStates creates the states if needed, and the
            // entry keeps their address, so they must not move while the plan is in use.
            Session::SyncPlan::Entry entry{&action, &s.actionStates[actionHandle], {}};
            for (const Bound& b : BindingsOf(s, action))
                if (isActive(setHandle, b.hand) && priority >= topPriority[{b.hand, b.path}])
                    entry.sources.push_back(b);
            plan.entries.push_back(std::move(entry));
        }
    }
    for (uint64_t spaceHandle : Children(s.handle, Kind::Space)) {
        Space* space = FindAs<Space>(spaceHandle);
        // Only action spaces without a subaction path have to find a hand during a sync;
        // PoseHandOf takes the hand of the others from their path.
        if (space->isAction && space->subactionPath == XR_NULL_PATH) plan.followers.push_back(space);
    }
    s.syncPlan = std::move(plan);
    return XR_SUCCESS;
}

}  // namespace

// The work of a sync is the device's queries and little else: what can be
// worked out from the objects is in the session's plan, made again only
// when the active sets or the objects change.
XRAPI_ATTR XrResult XRAPI_CALL xrSyncActions(XrSession session, const XrActionsSyncInfo* syncInfo) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (syncInfo == nullptr || syncInfo->type != XR_TYPE_ACTIONS_SYNC_INFO ||
        (syncInfo->countActiveActionSets > 0 && syncInfo->activeActionSets == nullptr))
        return XR_ERROR_VALIDATION_FAILURE;
    // The same sets among the same objects pass the same checks: they are
    // made with the plan.
    const Session::SyncPlan& plan = s->syncPlan;
    // The plan is a reference to the session's own, so after MakeSyncPlan succeeds it already
    // shows the new one and the loops below can use it directly.
    if (!plan.made || plan.objectsVersion != ObjectsVersion() || !SameActiveSets(plan, *syncInfo))
        if (XrResult r = MakeSyncPlan(*s, *syncInfo); r != XR_SUCCESS) return r;
    const KorrinApi* api = LoadedKorrin();
    DrainDeviceEvents(api);
    const SessionAutomation* automation = AutomationOf(*s);
    // This must come before the states are combined, since a source is skipped while its hand has
    // no current profile. It also runs without focus, so profile changes are announced then too.
    UpdateCurrentProfiles(api, *s, automation);
    // Without focus no source is read, and the loop below then resets each state to inactive
    // instead of keeping the last pressed values.
    bool focused = s->state == XR_SESSION_STATE_FOCUSED;
    XrTime now = 0;  // read when a state first changes
    // A slot's state as this sync combines it from the sources.
    struct Combined {
        bool active = false;
        float value = 0;
        XrVector2f vector{0, 0};
    };
    for (const Session::SyncPlan::Entry& entry : plan.entries) {
        const Action& action = *entry.action;
        // These start empty for each action: slots 0 and 1 are the hands and slot kHands is the
        // action as a whole.
        Combined next[kHands + 1];
        for (const Bound& b : entry.sources) {
            if (!focused || s->currentProfile[b.hand] == XR_NULL_PATH) continue;
            // Pose actions and haptics: active while bound on a connected
            // controller. Any other source is read once, for its hand and
            // for the action as a whole.
            bool bound = IsPoseKind(b.path->kind) || b.path->kind == SourceKind::Haptic;
            Reading r;
            if (!bound) {
                r = Read(api, automation, *b.path, b.hand);
                // If none of an action's sources is live, its slots stay inactive, which the
                // application can tell apart from an input resting at zero.
                if (!r.live) continue;
            }
            // Each source goes into its hand's slot and into the overall one. For a float with 0.3
            // on the left and -0.8 on the right, the slots become 0.3, -0.8 and, as the larger in
            // magnitude, -0.8 overall.
            for (int slot : {b.hand, kHands}) {
                Combined& st = next[slot];
                st.active = true;
                // Poses and haptics have no value to combine; being active is their whole state.
                if (bound) continue;
                // Combined as OpenXR says: a boolean is the OR of its
                // sources, a float the largest in magnitude, a vector the
                // longest.
                if (action.type == XR_ACTION_TYPE_BOOLEAN_INPUT) {
                    // Both signs count, so a stick axis pushed far enough in its negative
                    // direction also turns a boolean action on. The threshold is inclusive.
                    bool on = r.value >= kPressThreshold || r.value <= -kPressThreshold;
                    if (on) st.value = 1;
                } else if (action.type == XR_ACTION_TYPE_FLOAT_INPUT) {
                    // The sign is kept and a tie does not replace: 0.5 on the left and -0.5 on the
                    // right give 0.5, because the left hand's sources come first.
                    if (std::fabs(r.value) > std::fabs(st.value)) st.value = r.value;
                } else if (action.type == XR_ACTION_TYPE_VECTOR2F_INPUT) {
                    // Vectors are compared by length, not per axis, so the result is always one
                    // stick's real position: (0.6, 0.8) with length 1 beats (0.9, 0) with length
                    // 0.9.
                    float len = std::hypot(r.vector.x, r.vector.y), cur = std::hypot(st.vector.x, st.vector.y);
                    if (len > cur || (len == cur && !st.active)) st.vector = r.vector;
                }
            }
        }
        std::array<ActionHandState, kHands + 1>& states = *entry.states;
        for (int slot = 0; slot <= kHands; ++slot) {
            const Combined& st = next[slot];
            ActionHandState& state = states[slot];
            if (!st.active) {
                // Going inactive clears the value, the changed flag and the time of the last
                // change, so nothing from before is compared when the action becomes active again.
                state = ActionHandState{};
                continue;
            }
            // The comparison is exact on purpose of the API's meaning: any difference from the
            // last sync's value is a change, however small.
            bool differs = st.value != state.value || st.vector.x != state.vector.x || st.vector.y != state.vector.y;
            if (!state.active || differs) {
                // The clock is read at the first change and the time reused, so states that change
                // in the same sync carry the same time stamp.
                if (now == 0) now = os::Now();
                state.lastChange = now;
            }
            // This reads state.active as the previous sync left it, so it has to stay above the
            // next line. An action that has just become active gets a new change time but is not
            // reported as changed, since there is no earlier value to compare with.
            state.changed = state.active && differs;
            state.active = true;
            state.value = st.value;
            state.vector = st.vector;
        }
    }
    // An action space without a subaction path takes the first hand its
    // action is now active on, if it has none yet, and keeps it.
    for (Space* follower : plan.followers) {
        Space& space = *follower;
        // The hand stays once taken, even if its controller disconnects and the other hand becomes
        // active. Otherwise a space could jump from one hand to the other.
        if (space.trackedHand >= 0) continue;
        auto bindings = s->bindings.find(space.action);
        auto states = s->actionStates.find(space.action);
        if (bindings == s->bindings.end() || states == s->actionStates.end()) continue;
        // Left bindings come first in the list, so if both hands become active in the same sync,
        // the space follows the left one.
        for (const Bound& b : bindings->second) {
            if (s->currentProfile[b.hand] == XR_NULL_PATH || !states->second[b.hand].active) continue;
            space.trackedHand = b.hand;
            break;
        }
    }
    // Losing focus is reported with a success code, not an error: the states were updated, to
    // inactive.
    return focused ? XR_SUCCESS : XR_SESSION_NOT_FOCUSED;
}

namespace {

// The action and the state a get function reads; XR_SUCCESS or the error.
XrResult StateOf(Session* s, const XrActionStateGetInfo* getInfo, XrActionType type, const ActionHandState** out) {
    // One shared, never-changed state answers valid requests that have no state of their own, so
    // the getters can always read through the pointer.
    static const ActionHandState inactive{};
    if (getInfo == nullptr || getInfo->type != XR_TYPE_ACTION_STATE_GET_INFO) return XR_ERROR_VALIDATION_FAILURE;
    Action* action = FindAs<Action>(Raw(getInfo->action));
    if (action == nullptr) return XR_ERROR_HANDLE_INVALID;
    // Each getter passes its own type, so reading a float action as a boolean is an error and not
    // a conversion.
    if (action->type != type) return XR_ERROR_ACTION_TYPE_MISMATCH;
    if (!s->attached || !ActionSetAttached(*s, action->parent)) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    XrResult error;
    int index = StateIndex(*action, getInfo->subactionPath, error);
    if (index < 0) return error;
    // States are created when a sync makes its plan. Before the first sync the action has none and
    // reads as inactive.
    auto it = s->actionStates.find(action->handle);
    *out = (it == s->actionStates.end() || index > kHands) ? &inactive : &it->second[index];
    return XR_SUCCESS;
}

}  // namespace

XRAPI_ATTR XrResult XRAPI_CALL xrGetActionStateBoolean(XrSession session, const XrActionStateGetInfo* getInfo,
                                                       XrActionStateBoolean* state) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (state == nullptr || state->type != XR_TYPE_ACTION_STATE_BOOLEAN) return XR_ERROR_VALIDATION_FAILURE;
    const ActionHandState* st;
    if (XrResult r = StateOf(s, getInfo, XR_ACTION_TYPE_BOOLEAN_INPUT, &st); r != XR_SUCCESS) return r;
    // The threshold was applied during the sync, so the stored value is exactly 0 or 1 here. The
    // getters only report what the last xrSyncActions stored; calling one repeatedly between syncs
    // gives the same answer and does not clear the changed flag.
    state->currentState = st->value != 0 ? XR_TRUE : XR_FALSE;
    state->changedSinceLastSync = st->changed ? XR_TRUE : XR_FALSE;
    state->lastChangeTime = st->lastChange;
    state->isActive = st->active ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetActionStateFloat(XrSession session, const XrActionStateGetInfo* getInfo,
                                                     XrActionStateFloat* state) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (state == nullptr || state->type != XR_TYPE_ACTION_STATE_FLOAT) return XR_ERROR_VALIDATION_FAILURE;
    const ActionHandState* st;
    if (XrResult r = StateOf(s, getInfo, XR_ACTION_TYPE_FLOAT_INPUT, &st); r != XR_SUCCESS) return r;
    // This is the value with the largest magnitude among the sources of the requested hand, or of
    // both hands when no subaction path was given.
    state->currentState = st->value;
    state->changedSinceLastSync = st->changed ? XR_TRUE : XR_FALSE;
    state->lastChangeTime = st->lastChange;
    state->isActive = st->active ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetActionStateVector2f(XrSession session, const XrActionStateGetInfo* getInfo,
                                                        XrActionStateVector2f* state) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (state == nullptr || state->type != XR_TYPE_ACTION_STATE_VECTOR2F) return XR_ERROR_VALIDATION_FAILURE;
    const ActionHandState* st;
    if (XrResult r = StateOf(s, getInfo, XR_ACTION_TYPE_VECTOR2F_INPUT, &st); r != XR_SUCCESS) return r;
    // Sticks are stored in the vector, not in the single value the boolean and float getters read.
    state->currentState = st->vector;
    state->changedSinceLastSync = st->changed ? XR_TRUE : XR_FALSE;
    state->lastChangeTime = st->lastChange;
    state->isActive = st->active ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetActionStatePose(XrSession session, const XrActionStateGetInfo* getInfo,
                                                    XrActionStatePose* state) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (state == nullptr || state->type != XR_TYPE_ACTION_STATE_POSE) return XR_ERROR_VALIDATION_FAILURE;
    const ActionHandState* st;
    if (XrResult r = StateOf(s, getInfo, XR_ACTION_TYPE_POSE_INPUT, &st); r != XR_SUCCESS) return r;
    // A pose action reports only whether it is active; the pose itself is obtained through a space
    // made by xrCreateActionSpace.
    state->isActive = st->active ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrCreateActionSpace(XrSession session, const XrActionSpaceCreateInfo* createInfo,
                                                   XrSpace* space) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (createInfo == nullptr || space == nullptr || createInfo->type != XR_TYPE_ACTION_SPACE_CREATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    Action* action = FindAs<Action>(Raw(createInfo->action));
    if (action == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (action->type != XR_ACTION_TYPE_POSE_INPUT) return XR_ERROR_ACTION_TYPE_MISMATCH;
    XrResult error;
    // Used only to validate the path; the index is thrown away. A declared head or gamepad path
    // passes, giving a space that never finds a hand.
    if (StateIndex(*action, createInfo->subactionPath, error) < 0) return error;
    if (!PoseIsValid(createInfo->poseInActionSpace)) return XR_ERROR_POSE_INVALID;
    auto made = std::make_unique<Space>();
    made->parent = s->handle;
    made->isAction = true;
    // The space keeps the handle, so it can outlive the action. Attachment is not required here:
    // until the set is attached and synced, PoseHandOf answers -1 for the space.
    made->action = action->handle;
    made->subactionPath = createInfo->subactionPath;
    made->poseInSpace = createInfo->poseInActionSpace;
    *space = AsHandle<XrSpace>(Register(std::move(made)));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateBoundSourcesForAction(XrSession session,
                                                                const XrBoundSourcesForActionEnumerateInfo* info,
                                                                uint32_t capacity, uint32_t* countOutput,
                                                                XrPath* sources) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (info == nullptr || info->type != XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    Action* action = FindAs<Action>(Raw(info->action));
    if (action == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!s->attached || !ActionSetAttached(*s, action->parent)) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    std::vector<XrPath> list;
    for (const Bound& b : BindingsOf(*s, *action)) {
        // Only sources usable now are listed. A hand without a current profile is left out, as are
        // paths the device has no input for, even though their bindings are kept.
        if (s->currentProfile[b.hand] == XR_NULL_PATH || b.path->kind == SourceKind::None) continue;
        XrPath p = PathOf(b.path->user + b.path->component);
        // Suggesting the same path twice for one action gives two bindings, but the source is
        // listed once.
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    }
    return FillArray(capacity, countOutput, sources, list);
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetInputSourceLocalizedName(XrSession session,
                                                             const XrInputSourceLocalizedNameGetInfo* getInfo,
                                                             uint32_t capacity, uint32_t* countOutput, char* buffer) {
    Guard guard;
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (getInfo == nullptr || getInfo->type != XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO ||
        getInfo->whichComponents == 0 ||
        (getInfo->whichComponents & ~static_cast<XrInputSourceLocalizedNameFlags>(7)) != 0)
        return XR_ERROR_VALIDATION_FAILURE;
    const std::string* source = PathText(getInfo->sourcePath);
    if (source == nullptr) return XR_ERROR_PATH_INVALID;
    if (!s->attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    // A source of a hand's current profile.
    const Instance* inst = FindAs<Instance>(s->parent);
    bool v11 = inst != nullptr && AtLeast11(*inst);
    const ProfilePath* found = nullptr;
    const Profile* profile = nullptr;
    // The loop stops as soon as a source is found, so profile still belongs to that hand when its
    // name is added further down.
    for (int hand = 0; hand < kHands && found == nullptr; ++hand) {
        if (s->currentProfile[hand] == XR_NULL_PATH) continue;
        profile = FindProfile(*PathText(s->currentProfile[hand]), v11);
        found = profile ? FindProfilePath(*profile, *source, v11) : nullptr;
        // The left hand's profile also lists right-hand paths. Such a match is dropped so that a
        // right-hand source is looked up in the right hand's own profile, which may be a different
        // one.
        if (found && HandOf(found->user) != hand) found = nullptr;
    }
    if (found == nullptr) return XR_ERROR_PATH_UNSUPPORTED;
    std::string name;
    // Parts are joined with single spaces in a fixed order of hand, profile and component,
    // whatever combination of flags was asked for.
    auto add = [&](const std::string& part) { name += (name.empty() ? "" : " ") + part; };
    if (getInfo->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT)
        add(HandOf(found->user) == 0 ? "Left Hand" : "Right Hand");
    if (getInfo->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT) add(profile->localizedName);
    if (getInfo->whichComponents & XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT) {
        // "/input/select/click" -> "Select Click"
        std::string words;
        // The search starts at 1 to pass over the leading slash. In "/input/select/click" it finds
        // the slash at 6, so the text from 7 on, "select/click", is kept.
        std::string c = found->component.substr(found->component.find('/', 1) + 1);
        bool start = true;
        for (char ch : c) {
            if (ch == '/' || ch == '_') {
                words += ' ';
                start = true;
            } else {
                // The cast to unsigned char is required because toupper is undefined for negative
                // values other than EOF, which a plain char can hold.
                words += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                start = false;
            }
        }
        add(words);
    }
    return FillString(capacity, countOutput, buffer, name);
}

// ---- haptics: the wire carries none; accepted and dropped

namespace {

// Does all the work of both haptic functions, which is validation alone: the application gets the
// errors OpenXR expects, though nothing is sent to the device. Focus is checked last, so a wrong
// argument is reported even while the session is not focused.
XrResult CheckHaptic(XrSession session, const XrHapticActionInfo* info) {
    Session* s = CheckSession(session);
    if (s == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (info == nullptr || info->type != XR_TYPE_HAPTIC_ACTION_INFO) return XR_ERROR_VALIDATION_FAILURE;
    Action* action = FindAs<Action>(Raw(info->action));
    if (action == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (action->type != XR_ACTION_TYPE_VIBRATION_OUTPUT) return XR_ERROR_ACTION_TYPE_MISMATCH;
    if (!s->attached || !ActionSetAttached(*s, action->parent)) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    XrResult error;
    if (StateIndex(*action, info->subactionPath, error) < 0) return error;
    return s->state == XR_SESSION_STATE_FOCUSED ? XR_SUCCESS : XR_SESSION_NOT_FOCUSED;
}

}  // namespace

XRAPI_ATTR XrResult XRAPI_CALL xrApplyHapticFeedback(XrSession session, const XrHapticActionInfo* hapticActionInfo,
                                                     const XrHapticBaseHeader* hapticFeedback) {
    Guard guard;
    if (hapticFeedback == nullptr || hapticFeedback->type != XR_TYPE_HAPTIC_VIBRATION) {
        // An invalid session takes precedence over a bad feedback structure, the same order of
        // errors as in the other functions.
        if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
        return XR_ERROR_VALIDATION_FAILURE;
    }
    return CheckHaptic(session, hapticActionInfo);
}

XRAPI_ATTR XrResult XRAPI_CALL xrStopHapticFeedback(XrSession session, const XrHapticActionInfo* hapticActionInfo) {
    Guard guard;
    // No vibration is ever started, so there is nothing to stop and a valid request succeeds at
    // once.
    return CheckHaptic(session, hapticActionInfo);
}

}  // namespace krnxr
