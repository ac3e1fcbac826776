/*
 * Builds the fixed table that maps OpenXR binding paths to device inputs, and searches it.
 * Controller profiles are written as compact rows that HandProfile expands into one entry per
 * hand, while the headset and gamepad profiles are filled directly with unbound paths.
 * CoreProfiles builds the table on its first call and keeps it unchanged afterwards, and
 * FindProfile returns pointers into it. A caller finds a profile first and then looks up a binding
 * path inside it with FindProfilePath.
 */
#include "profiles.h"

namespace krnxr {
namespace {

// Bit masks for the hands a row applies to: bit 0 is left, bit 1 is right, and 3 sets both.
// HandProfile tests them with 1 << hand, so the bit positions must agree with the hand numbers 0
// and 1.
constexpr int L = 1, R = 2, B = 3;

// Shorthand for one component path of a controller, before it is spread over the hands. `input`
// matters for Button and Touch; the rows of other kinds carry -1.
struct Row {
    int hands;
    const char* component;
    SourceKind kind;
    int input;
};

// Device inputs: 0 menu, 1 primary, 2 secondary, 3 grip, 4 system,
// 5 thumbrest, 6-9 dpad, 16 thumbstick, 17 trigger.
Profile HandProfile(const char* path, const char* name, int preference, std::vector<Row> rows) {
    // The paths start empty and are filled from the rows below, in row order with left before
    // right. FindProfilePath returns the first match, so this order would decide between
    // duplicates.
    Profile p{path, name, preference, {}};
    for (const Row& row : rows) {
        for (int hand = 0; hand < 2; ++hand) {
            // A row for both hands yields two entries, a one-handed row yields one. The Touch
            // Controller has 5 left rows, 5 right rows and 12 for both, which makes 5 + 5 + 24 =
            // 34 paths.
            if ((row.hands & (1 << hand)) == 0) continue;
            p.paths.push_back({hand == 0 ? "/user/hand/left" : "/user/hand/right", row.component, row.kind, row.input});
        }
    }
    return p;
}

std::vector<Profile> MakeProfiles() {
    using K = SourceKind;
    std::vector<Profile> all;
    // Select reads input 17, the trigger, as a pressed boolean. The profile has no stick or grip
    // button, so those device inputs can't be reached through it.
    all.push_back(HandProfile("/interaction_profiles/khr/simple_controller", "Simple Controller", 4,
                              {{B, "/input/select/click", K::Button, 17},
                               {B, "/input/menu/click", K::Button, 0},
                               {B, "/input/grip/pose", K::GripPose, -1},
                               {B, "/input/aim/pose", K::AimPose, -1},
                               {B, "/output/haptic", K::Haptic, -1}}));
    // The two hands differ here: x and y exist on the left, a and b on the right, yet both pairs
    // read inputs 1 and 2 of their own controller. Menu is left only and system right only. The
    // touch paths of the face buttons stay unbound, while thumbrest/touch is a Button because
    // input 5 is read as a pressed byte. Preference 0 puts this profile ahead of the others.
    all.push_back(HandProfile("/interaction_profiles/oculus/touch_controller", "Touch Controller", 0,
                              {{L, "/input/x/click", K::Button, 1},
                               {L, "/input/x/touch", K::None, -1},
                               {L, "/input/y/click", K::Button, 2},
                               {L, "/input/y/touch", K::None, -1},
                               {L, "/input/menu/click", K::Button, 0},
                               {R, "/input/a/click", K::Button, 1},
                               {R, "/input/a/touch", K::None, -1},
                               {R, "/input/b/click", K::Button, 2},
                               {R, "/input/b/touch", K::None, -1},
                               {R, "/input/system/click", K::Button, 4},
                               {B, "/input/squeeze/value", K::Button, 3},
                               {B, "/input/trigger/value", K::TriggerValue, -1},
                               {B, "/input/trigger/touch", K::Touch, 17},
                               {B, "/input/thumbstick", K::Stick, -1},
                               {B, "/input/thumbstick/x", K::StickX, -1},
                               {B, "/input/thumbstick/y", K::StickY, -1},
                               {B, "/input/thumbstick/click", K::Button, 16},
                               {B, "/input/thumbstick/touch", K::Touch, 16},
                               {B, "/input/thumbrest/touch", K::Button, 5},
                               {B, "/input/grip/pose", K::GripPose, -1},
                               {B, "/input/aim/pose", K::AimPose, -1},
                               {B, "/output/haptic", K::Haptic, -1}}));
    // Input 17 serves three paths in three ways: pressed byte, pull value and touched byte.
    // squeeze/value is a Button, so it gives 0 or 1 rather than a graded value. The trackpad and
    // squeeze/force are listed with None, so a binding to them is found but stays inactive.
    all.push_back(
        HandProfile("/interaction_profiles/valve/index_controller", "Index Controller", 1,
                    {{B, "/input/system/click", K::Button, 4},      {B, "/input/system/touch", K::None, -1},
                     {B, "/input/a/click", K::Button, 1},           {B, "/input/a/touch", K::None, -1},
                     {B, "/input/b/click", K::Button, 2},           {B, "/input/b/touch", K::None, -1},
                     {B, "/input/squeeze/value", K::Button, 3},     {B, "/input/squeeze/force", K::None, -1},
                     {B, "/input/trigger/click", K::Button, 17},    {B, "/input/trigger/value", K::TriggerValue, -1},
                     {B, "/input/trigger/touch", K::Touch, 17},     {B, "/input/thumbstick", K::Stick, -1},
                     {B, "/input/thumbstick/x", K::StickX, -1},     {B, "/input/thumbstick/y", K::StickY, -1},
                     {B, "/input/thumbstick/click", K::Button, 16}, {B, "/input/thumbstick/touch", K::Touch, 16},
                     {B, "/input/trackpad", K::None, -1},           {B, "/input/trackpad/x", K::None, -1},
                     {B, "/input/trackpad/y", K::None, -1},         {B, "/input/trackpad/force", K::None, -1},
                     {B, "/input/trackpad/touch", K::None, -1},     {B, "/input/grip/pose", K::GripPose, -1},
                     {B, "/input/aim/pose", K::AimPose, -1},        {B, "/output/haptic", K::Haptic, -1}}));
    // The thumbstick is bound and the trackpad is not, although the profile has both.
    all.push_back(HandProfile("/interaction_profiles/microsoft/motion_controller", "Mixed Reality Motion Controller", 2,
                              {{B, "/input/menu/click", K::Button, 0},
                               {B, "/input/squeeze/click", K::Button, 3},
                               {B, "/input/trigger/value", K::TriggerValue, -1},
                               {B, "/input/thumbstick", K::Stick, -1},
                               {B, "/input/thumbstick/x", K::StickX, -1},
                               {B, "/input/thumbstick/y", K::StickY, -1},
                               {B, "/input/thumbstick/click", K::Button, 16},
                               {B, "/input/trackpad", K::None, -1},
                               {B, "/input/trackpad/x", K::None, -1},
                               {B, "/input/trackpad/y", K::None, -1},
                               {B, "/input/trackpad/click", K::None, -1},
                               {B, "/input/trackpad/touch", K::None, -1},
                               {B, "/input/grip/pose", K::GripPose, -1},
                               {B, "/input/aim/pose", K::AimPose, -1},
                               {B, "/output/haptic", K::Haptic, -1}}));
    // This profile has a trackpad but no thumbstick, and the trackpad has no source, so the
    // device's stick is out of reach here.
    all.push_back(HandProfile("/interaction_profiles/htc/vive_controller", "Vive Controller", 3,
                              {{B, "/input/system/click", K::Button, 4},
                               {B, "/input/squeeze/click", K::Button, 3},
                               {B, "/input/menu/click", K::Button, 0},
                               {B, "/input/trigger/click", K::Button, 17},
                               {B, "/input/trigger/value", K::TriggerValue, -1},
                               {B, "/input/trackpad", K::None, -1},
                               {B, "/input/trackpad/x", K::None, -1},
                               {B, "/input/trackpad/y", K::None, -1},
                               {B, "/input/trackpad/click", K::None, -1},
                               {B, "/input/trackpad/touch", K::None, -1},
                               {B, "/input/grip/pose", K::GripPose, -1},
                               {B, "/input/aim/pose", K::AimPose, -1},
                               {B, "/output/haptic", K::Haptic, -1}}));
    // There is no haptic or grip button path in this profile, and back/click has no source, which
    // leaves the trigger, system and the two poses.
    all.push_back(HandProfile("/interaction_profiles/oculus/go_controller", "Go Controller", 5,
                              {{B, "/input/system/click", K::Button, 4},
                               {B, "/input/trigger/click", K::Button, 17},
                               {B, "/input/back/click", K::None, -1},
                               {B, "/input/trackpad", K::None, -1},
                               {B, "/input/trackpad/x", K::None, -1},
                               {B, "/input/trackpad/y", K::None, -1},
                               {B, "/input/trackpad/click", K::None, -1},
                               {B, "/input/trackpad/touch", K::None, -1},
                               {B, "/input/grip/pose", K::GripPose, -1},
                               {B, "/input/aim/pose", K::AimPose, -1}}));
    // Of the inputs, select alone is bound, to the trigger; otherwise the profile gives just the
    // poses.
    all.push_back(HandProfile("/interaction_profiles/google/daydream_controller", "Daydream Controller", 6,
                              {{B, "/input/select/click", K::Button, 17},
                               {B, "/input/trackpad", K::None, -1},
                               {B, "/input/trackpad/x", K::None, -1},
                               {B, "/input/trackpad/y", K::None, -1},
                               {B, "/input/trackpad/click", K::None, -1},
                               {B, "/input/trackpad/touch", K::None, -1},
                               {B, "/input/grip/pose", K::GripPose, -1},
                               {B, "/input/aim/pose", K::AimPose, -1}}));
    // The device has no head buttons and is no gamepad: these two are
    // accepted and stay unbound.
    Profile vivePro{"/interaction_profiles/htc/vive_pro", "Vive Pro", 7, {}};
    // The user path is the head, which HandProfile can't produce, so the entries are added
    // directly.
    for (const char* c :
         {"/input/system/click", "/input/volume_up/click", "/input/volume_down/click", "/input/mute_mic/click"})
        vivePro.paths.push_back({"/user/head", c, K::None, -1});
    all.push_back(vivePro);
    Profile xbox{"/interaction_profiles/microsoft/xbox_controller", "Xbox Controller", 8, {}};
    // Listing the paths, even with no source behind them, lets FindProfilePath tell a path the
    // profile has from one it doesn't, for which it returns null.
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

const std::vector<Profile>& CoreProfiles() {
    // Built on the first call; C++ makes that initialisation thread-safe. The vector is const and
    // lives until the process exits, so pointers into it stay valid. Changing the table at run
    // time would break the ones already handed out, such as those kept in a session's bindings.
    static const std::vector<Profile> profiles = MakeProfiles();
    return profiles;
}

const Profile* FindProfile(const std::string& path) {
    // The comparison is exact, so a trailing slash or different case finds nothing.
    for (const Profile& p : CoreProfiles())
        if (p.path == path) return &p;
    // An unknown profile is a null result, which the caller has to test before using it.
    return nullptr;
}

const ProfilePath* FindProfilePath(const Profile& profile, const std::string& bindingPath) {
    // The exact pass must come first: "/user/hand/left/input/thumbstick" has to find the Stick
    // entry, not fall through to thumbstick/click. Only then are the suffixes tried. For
    // ".../input/trigger" the Index Controller yields trigger/click, while the Touch Controller,
    // which has no click there, yields trigger/value. The returned pointer belongs to the profile
    // passed in, so it doesn't outlive a temporary copy.
    for (const ProfilePath& p : profile.paths)
        if (p.user + p.component == bindingPath) return &p;
    // An identifier without its component: the profile's click, else its value.
    for (const char* component : {"/click", "/value"})
        for (const ProfilePath& p : profile.paths)
            if (p.user + p.component == bindingPath + component) return &p;
    // Reached when neither suffix helps: ".../input/grip" finds nothing because "/pose" is not
    // tried, and "/user/hand/right/input/x" fails on the Touch Controller because x is a left-hand
    // row.
    return nullptr;
}

int HandOf(const std::string& userPath) {
    // The numbers match kLeft and kRight and the loop in HandProfile. Head and gamepad paths give
    // -1, so test the result before using it as an array index.
    if (userPath == "/user/hand/left") return 0;
    if (userPath == "/user/hand/right") return 1;
    return -1;
}

}  // namespace krnxr
