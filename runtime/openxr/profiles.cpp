/*
 * Builds one table of controller profiles, then answers lookups in it by path. Short rows, each
 * with a hand mask, are joined into a layout; HandProfile turns a layout into a Profile by writing
 * one ProfilePath per hand in the mask. MakeProfiles collects the results, and AllProfiles keeps
 * them for the life of the process, so the pointers the lookups return stay good. A path is
 * resolved in two steps with the same version flag: FindProfile hides whole profiles from a 1.0
 * instance, then FindProfilePath hides single paths. A path of kind None is still found; null
 * means that the profile lacks it.
 */
#include "profiles.h"

#include <algorithm>

namespace krnxr {
namespace {

// Bit masks, not hand numbers: bit 0 is the left hand and bit 1 the right, matching hands 0 and 1
// in HandProfile's loop and in HandOf. B is both bits, 1 | 2 = 3.
constexpr int L = 1, R = 2, B = 3;

// A path before it is spread over the hands. The field order matters, since the tables below fill
// rows by position.
struct Row {
    int hands;
    const char* component;
    SourceKind kind;
    // An id from the device input list below for Button and Touch; -1 where the kind alone names
    // the source, as with TriggerValue or a pose, or where there is no source.
    int input;
    // Needed for a 1.1 path in a profile that 1.0 also has. Rows used just in 1.1 profiles can
    // leave it false, because FindProfile already hides the whole profile from a 1.0 instance.
    bool since11 = false;
};
using Rows = std::vector<Row>;

// Takes `a` by value, so the shared constants stay as they are and chains such as kStick + kPoses
// build a new list. Rows keep their order, and duplicates are not removed.
Rows operator+(Rows a, const Rows& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Device inputs: 0 menu, 1 primary, 2 secondary, 3 grip, 4 system,
// 5 thumbrest, 6-9 dpad, 16 thumbstick, 17 trigger. Every controller profile
// gains OpenXR 1.1's grip_surface pose, which is the grip pose here.
Profile HandProfile(const char* path, const char* name, int preference, const Rows& rows, bool since11 = false) {
    // Starts with no paths; the loop adds them. `since11` here marks the whole profile, while
    // `row.since11` marks a single path.
    Profile p{path, name, preference, {}, since11};
    // grip_surface carries its own 1.1 mark because some of these profiles exist in 1.0 too. For
    // the touch controller the joined list has 25 rows: 10 for one hand and 15 for both, which
    // gives 10 + 15 * 2 = 40 paths, 34 of them visible to a 1.0 instance. The sum is a new vector
    // that lives until the loop ends.
    for (const Row& row : rows + Rows{{B, "/input/grip_surface/pose", SourceKind::GripPose, -1, true}}) {
        for (int hand = 0; hand < 2; ++hand) {
            // For the x button's row, hands is 1: hand 0 tests 1 & 1 and is kept, hand 1 tests 1 &
            // 2 and is skipped. So the path exists under the left hand alone.
            if ((row.hands & (1 << hand)) == 0) continue;
            p.paths.push_back(
                {hand == 0 ? "/user/hand/left" : "/user/hand/right", row.component, row.kind, row.input, row.since11});
        }
    }
    return p;
}

using K = SourceKind;

const Rows kPoses = {{B, "/input/grip/pose", K::GripPose, -1}, {B, "/input/aim/pose", K::AimPose, -1}};
const Rows kHaptic = {{B, "/output/haptic", K::Haptic, -1}};
// The whole stick and its axes are separate entries because a binding may name any of them. The
// bare thumbstick path matches its own entry, so FindProfilePath never falls back to the click for
// it.
const Rows kStick = {{B, "/input/thumbstick", K::Stick, -1},
                     {B, "/input/thumbstick/x", K::StickX, -1},
                     {B, "/input/thumbstick/y", K::StickY, -1},
                     {B, "/input/thumbstick/click", K::Button, 16}};
// Listed with kind None so that a lookup finds an entry instead of null: the path is valid in the
// profile but never becomes active. Removing these rows would make the paths unknown.
const Rows kTrackpad = {{B, "/input/trackpad", K::None, -1},
                        {B, "/input/trackpad/x", K::None, -1},
                        {B, "/input/trackpad/y", K::None, -1},
                        {B, "/input/trackpad/click", K::None, -1},
                        {B, "/input/trackpad/touch", K::None, -1}};
// x and y on the left, a and b on the right: the primary and secondary buttons.
const Rows kFaceButtons = {{L, "/input/x/click", K::Button, 1},
                           {L, "/input/y/click", K::Button, 2},
                           {R, "/input/a/click", K::Button, 1},
                           {R, "/input/b/click", K::Button, 2}};
// The device reports no touch of its face buttons.
const Rows kFaceTouches = {{L, "/input/x/touch", K::None, -1},
                           {L, "/input/y/touch", K::None, -1},
                           {R, "/input/a/touch", K::None, -1},
                           {R, "/input/b/touch", K::None, -1}};
// The touch controller's layout, which the device's inputs copy.
const Rows kTouch = kFaceButtons + kFaceTouches + kStick + kPoses + kHaptic +
                    Rows{{L, "/input/menu/click", K::Button, 0},     {R, "/input/system/click", K::Button, 4},
                         {B, "/input/squeeze/value", K::Button, 3},  {B, "/input/trigger/value", K::TriggerValue, -1},
                         {B, "/input/trigger/touch", K::Touch, 17},  {B, "/input/thumbstick/touch", K::Touch, 16},
                         {B, "/input/thumbrest/touch", K::Button, 5}};
// OpenXR 1.1's proximity paths: a finger on the trigger is near it; the
// device senses no thumb near its resting surfaces.
const Rows kProximity = {{B, "/input/trigger/proximity", K::Touch, 17, true},
                         {B, "/input/thumb_resting_surfaces/proximity", K::None, -1, true}};
// What the device has none of on the later touch controllers.
const Rows kTriggerCurl = {{B, "/input/trigger_curl/value", K::None, -1},
                           {B, "/input/trigger_slide/value", K::None, -1}};

// `rows` without the row of `component`.
Rows Without(Rows rows, const char* component) {
    // Compares the text, as two equal literals need not share an address. Every matching row goes,
    // whichever hands it covers; a component that isn't there leaves the list unchanged. `rows` is
    // a copy, so the constant passed in keeps its row.
    rows.erase(
        std::remove_if(rows.begin(), rows.end(), [&](const Row& r) { return std::string(r.component) == component; }),
        rows.end());
    return rows;
}

// Adds the profiles in order of preference, from 0 to 21, so a profile's number is also its index
// in the result. A profile inserted in the middle shifts the numbers of those after it.
std::vector<Profile> MakeProfiles() {
    std::vector<Profile> all;
    // Preference: the profiles whose paths reach more of the device's inputs
    // first; the touch controller, which the device copies, before the rest.
    all.push_back(
        HandProfile("/interaction_profiles/oculus/touch_controller", "Touch Controller", 0, kTouch + kProximity));
    // The last argument makes the whole profile 1.1 only, although its rows equal those of the
    // touch controller above, which 1.0 has as well.
    all.push_back(HandProfile("/interaction_profiles/meta/touch_controller_rift_cv1", "Rift CV1 Controller", 1,
                              kTouch + kProximity, true));
    all.push_back(HandProfile("/interaction_profiles/meta/touch_controller_quest_2", "Quest 2 Controller", 2,
                              kTouch + kProximity, true));
    all.push_back(HandProfile("/interaction_profiles/meta/touch_plus_controller", "Touch Plus Controller", 3,
                              kTouch + kProximity + kTriggerCurl + Rows{{B, "/input/trigger/force", K::None, -1}},
                              true));
    // The two extra haptic outputs have kind Haptic, like the main one, so output to them is
    // accepted and dropped; the force inputs have kind None.
    all.push_back(HandProfile("/interaction_profiles/meta/touch_pro_controller", "Touch Pro Controller", 4,
                              kTouch + kProximity + kTriggerCurl +
                                  Rows{{B, "/input/thumbrest/force", K::None, -1},
                                       {B, "/input/stylus/force", K::None, -1},
                                       {B, "/output/haptic_trigger", K::Haptic, -1},
                                       {B, "/output/haptic_thumb", K::Haptic, -1}},
                              true));
    // Squeeze click and value both read input 3, a pressed byte, because SourceKind has no axis
    // for the grip. kFaceTouches is left out, so a touch path of a face button is null here, not
    // an entry of kind None.
    all.push_back(HandProfile("/interaction_profiles/htc/vive_focus3_controller", "Vive Focus 3 Controller", 5,
                              kFaceButtons + kStick + kPoses + kHaptic +
                                  Rows{{L, "/input/menu/click", K::Button, 0},
                                       {R, "/input/system/click", K::Button, 4},
                                       {B, "/input/squeeze/click", K::Button, 3},
                                       {B, "/input/squeeze/touch", K::None, -1},
                                       {B, "/input/squeeze/value", K::Button, 3},
                                       {B, "/input/trigger/click", K::Button, 17},
                                       {B, "/input/trigger/touch", K::Touch, 17},
                                       {B, "/input/trigger/value", K::TriggerValue, -1},
                                       {B, "/input/thumbstick/touch", K::Touch, 16},
                                       {B, "/input/thumbrest/touch", K::Button, 5}},
                              true));
    // Without the thumbrest row the lookup of that path gives null. The proximity path of the
    // resting surfaces is a different component and stays.
    all.push_back(HandProfile("/interaction_profiles/meta/touch_controller_quest_1_rift_s", "Quest / Rift S Controller",
                              6, Without(kTouch, "/input/thumbrest/touch") + kProximity, true));
    // The two controllers differ in the menu button, which the right one of
    // the first lacks.
    const Rows pico =
        kFaceButtons + kFaceTouches + kStick + kPoses + kHaptic +
        Rows{{B, "/input/system/click", K::Button, 4},    {B, "/input/squeeze/click", K::Button, 3},
             {B, "/input/squeeze/value", K::Button, 3},   {B, "/input/trigger/click", K::Button, 17},
             {B, "/input/trigger/touch", K::Touch, 17},   {B, "/input/trigger/value", K::TriggerValue, -1},
             {B, "/input/thumbstick/touch", K::Touch, 16}};
    // The menu row is added per controller: left hand here, both hands for the next one. `pico`
    // has no menu row itself, so neither profile gets the path twice.
    all.push_back(HandProfile("/interaction_profiles/bytedance/pico4_controller", "PICO 4 Controller", 7,
                              pico + Rows{{L, "/input/menu/click", K::Button, 0}}, true));
    all.push_back(HandProfile("/interaction_profiles/bytedance/pico_neo3_controller", "PICO Neo3 Controller", 8,
                              pico + Rows{{B, "/input/menu/click", K::Button, 0}}, true));
    // Both hands have a and b, so inputs 1 and 2 are reached through the same component names on
    // either side, unlike the x, y, a, b split of kFaceButtons. The trackpad rows are written out
    // because this one has a force path and no click, which kTrackpad would add.
    all.push_back(HandProfile("/interaction_profiles/valve/index_controller", "Index Controller", 9,
                              kStick + kPoses + kHaptic +
                                  Rows{{B, "/input/system/click", K::Button, 4},
                                       {B, "/input/system/touch", K::None, -1},
                                       {B, "/input/a/click", K::Button, 1},
                                       {B, "/input/a/touch", K::None, -1},
                                       {B, "/input/b/click", K::Button, 2},
                                       {B, "/input/b/touch", K::None, -1},
                                       {B, "/input/squeeze/value", K::Button, 3},
                                       {B, "/input/squeeze/force", K::None, -1},
                                       {B, "/input/trigger/click", K::Button, 17},
                                       {B, "/input/trigger/value", K::TriggerValue, -1},
                                       {B, "/input/trigger/touch", K::Touch, 17},
                                       {B, "/input/thumbstick/touch", K::Touch, 16},
                                       {B, "/input/trackpad", K::None, -1},
                                       {B, "/input/trackpad/x", K::None, -1},
                                       {B, "/input/trackpad/y", K::None, -1},
                                       {B, "/input/trackpad/force", K::None, -1},
                                       {B, "/input/trackpad/touch", K::None, -1}}));
    // There is no trigger touch row, so that path is null here, whereas the shoulder click is
    // found and stays inactive.
    all.push_back(HandProfile("/interaction_profiles/htc/vive_cosmos_controller", "Vive Cosmos Controller", 10,
                              kFaceButtons + kStick + kPoses + kHaptic +
                                  Rows{{L, "/input/menu/click", K::Button, 0},
                                       {R, "/input/system/click", K::Button, 4},
                                       {B, "/input/shoulder/click", K::None, -1},
                                       {B, "/input/squeeze/click", K::Button, 3},
                                       {B, "/input/trigger/click", K::Button, 17},
                                       {B, "/input/trigger/value", K::TriggerValue, -1},
                                       {B, "/input/thumbstick/touch", K::Touch, 16}},
                              true));
    all.push_back(HandProfile("/interaction_profiles/hp/mixed_reality_controller", "HP Mixed Reality Controller", 11,
                              kFaceButtons + kStick + kPoses + kHaptic +
                                  Rows{{B, "/input/menu/click", K::Button, 0},
                                       {B, "/input/squeeze/value", K::Button, 3},
                                       {B, "/input/trigger/value", K::TriggerValue, -1}},
                              true));
    // Shared by the next two profiles, which differ in name, preference and version. It has both a
    // stick and a trackpad; just the stick's paths reach the device.
    const Rows motion = kStick + kTrackpad + kPoses + kHaptic +
                        Rows{{B, "/input/menu/click", K::Button, 0},
                             {B, "/input/squeeze/click", K::Button, 3},
                             {B, "/input/trigger/value", K::TriggerValue, -1}};
    all.push_back(HandProfile("/interaction_profiles/microsoft/motion_controller", "Mixed Reality Motion Controller",
                              12, motion));
    all.push_back(
        HandProfile("/interaction_profiles/samsung/odyssey_controller", "Odyssey Controller", 13, motion, true));
    // Without kStick and kFaceButtons, inputs 1, 2 and 16 can't be reached through this profile;
    // the trackpad's paths are found but stay inactive.
    all.push_back(HandProfile("/interaction_profiles/htc/vive_controller", "Vive Controller", 14,
                              kTrackpad + kPoses + kHaptic +
                                  Rows{{B, "/input/system/click", K::Button, 4},
                                       {B, "/input/squeeze/click", K::Button, 3},
                                       {B, "/input/menu/click", K::Button, 0},
                                       {B, "/input/trigger/click", K::Button, 17},
                                       {B, "/input/trigger/value", K::TriggerValue, -1}}));
    // The home button takes input 4, which other profiles reach as the system click.
    all.push_back(HandProfile("/interaction_profiles/ml/ml2_controller", "Magic Leap 2 Controller", 15,
                              kTrackpad + kPoses + kHaptic +
                                  Rows{{B, "/input/menu/click", K::Button, 0},
                                       {B, "/input/home/click", K::Button, 4},
                                       {B, "/input/trigger/click", K::Button, 17},
                                       {B, "/input/trigger/value", K::TriggerValue, -1},
                                       {B, "/input/trackpad/force", K::None, -1},
                                       {B, "/input/shoulder/click", K::None, -1}},
                              true));
    // Select reads the trigger as a pressed byte, input 17, not as the pull, so an application
    // gets a boolean source from it.
    all.push_back(HandProfile(
        "/interaction_profiles/khr/simple_controller", "Simple Controller", 16,
        kPoses + kHaptic + Rows{{B, "/input/select/click", K::Button, 17}, {B, "/input/menu/click", K::Button, 0}}));
    // The stick is spelled out instead of using kStick, which would add x and y paths this profile
    // doesn't have. There is no haptic output either.
    all.push_back(HandProfile("/interaction_profiles/bytedance/pico_g3_controller", "PICO G3 Controller", 17,
                              kPoses + Rows{{B, "/input/trigger/click", K::Button, 17},
                                            {B, "/input/trigger/value", K::TriggerValue, -1},
                                            {B, "/input/menu/click", K::Button, 0},
                                            {B, "/input/thumbstick", K::Stick, -1},
                                            {B, "/input/thumbstick/click", K::Button, 16}},
                              true));
    all.push_back(HandProfile("/interaction_profiles/oculus/go_controller", "Go Controller", 18,
                              kTrackpad + kPoses +
                                  Rows{{B, "/input/system/click", K::Button, 4},
                                       {B, "/input/trigger/click", K::Button, 17},
                                       {B, "/input/back/click", K::None, -1}}));
    all.push_back(HandProfile("/interaction_profiles/google/daydream_controller", "Daydream Controller", 19,
                              kTrackpad + kPoses + Rows{{B, "/input/select/click", K::Button, 17}}));
    // The device has no head buttons and is no gamepad: these two are
    // accepted and stay unbound (and OpenXR 1.1 gave them no grip_surface).
    Profile vivePro{"/interaction_profiles/htc/vive_pro", "Vive Pro", 20, {}};
    // Written straight into the profile because HandProfile would put the paths under the hands
    // and add grip_surface. HandOf gives -1 for this user path.
    for (const char* c :
         {"/input/system/click", "/input/volume_up/click", "/input/volume_down/click", "/input/mute_mic/click"})
        vivePro.paths.push_back({"/user/head", c, K::None, -1});
    all.push_back(vivePro);
    // The haptic outputs have kind None here, not Haptic, as there is no gamepad for them to
    // belong to.
    Profile xbox{"/interaction_profiles/microsoft/xbox_controller", "Xbox Controller", 21, {}};
    for (const char* c : {"/input/menu/click",
                          "/input/view/click",
                          "/input/a/click",
                          "/input/b/click",
                          "/input/x/click",
                          "/input/y/click",
                          "/input/dpad_down/click",
                          "/input/dpad_right/click",
                          "/input/dpad_up/click",
                          "/input/dpad_left/click",
                          "/input/shoulder_left/click",
                          "/input/shoulder_right/click",
                          "/input/thumbstick_left/click",
                          "/input/thumbstick_right/click",
                          "/input/trigger_left/value",
                          "/input/trigger_right/value",
                          "/input/thumbstick_left",
                          "/input/thumbstick_left/x",
                          "/input/thumbstick_left/y",
                          "/input/thumbstick_right",
                          "/input/thumbstick_right/x",
                          "/input/thumbstick_right/y",
                          "/output/haptic_left",
                          "/output/haptic_right",
                          "/output/haptic_left_trigger",
                          "/output/haptic_right_trigger"})
        xbox.paths.push_back({"/user/gamepad", c, K::None, -1});
    all.push_back(xbox);
    return all;
}

}  // namespace

const std::vector<Profile>& AllProfiles() {
    // Built on the first call, and C++ makes that safe when several threads arrive at once. The
    // first call must come after this file's row constants are initialized, so not from another
    // file's static initializer. Nothing changes the vector afterwards, which keeps pointers into
    // it valid.
    static const std::vector<Profile> profiles = MakeProfiles();
    return profiles;
}

// A 1.1 profile gives a 1.0 instance the same null as an unknown path. The Rift CV1 path, for
// example, is found with `openxr11` true and null with false. The match is exact, and the profile
// returned still holds its 1.1 paths, so FindProfilePath needs the flag again.
const Profile* FindProfile(const std::string& path, bool openxr11) {
    for (const Profile& p : AllProfiles())
        if (p.path == path && (openxr11 || !p.since11)) return &p;
    return nullptr;
}

// Checks the version of the paths but not of the profile itself, so `profile` should come from
// FindProfile with the same flag. The result points into `profile` and lasts as long as it does.
const ProfilePath* FindProfilePath(const Profile& profile, const std::string& bindingPath, bool openxr11) {
    auto find = [&](const std::string& full) -> const ProfilePath* {
        // Compares user path and component joined, so a component under the wrong hand doesn't
        // match: "/user/hand/right/input/x/click" is null for the touch controller.
        for (const ProfilePath& p : profile.paths)
            if ((openxr11 || !p.since11) && p.user + p.component == full) return &p;
        return nullptr;
    };
    // The exact path goes first, so a full path, or a bare one with its own entry, is never given
    // a suffix. On the touch controller "/user/hand/left/input/trigger" has no entry and no click,
    // so it ends at its value; on the Vive Focus 3, which has both, the click wins. The thumbrest,
    // with just a touch path, stays null.
    if (const ProfilePath* p = find(bindingPath)) return p;
    // An identifier without its component: the profile's click, else its value.
    for (const char* component : {"/click", "/value"})
        if (const ProfilePath* p = find(bindingPath + component)) return p;
    return nullptr;
}

// Matches the bare user path and nothing longer, so a full binding path gives -1, as do the head
// and the gamepad. Check for -1 before using the result as an index into per-hand arrays.
int HandOf(const std::string& userPath) {
    if (userPath == "/user/hand/left") return 0;
    if (userPath == "/user/hand/right") return 1;
    return -1;
}

}  // namespace krnxr
