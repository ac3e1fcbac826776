// The interaction profiles of core OpenXR 1.0 and 1.1, each with every path
// it has, and which of the device's inputs serves a path (where one can). A
// pure table: docs/OPENXR.md shows the same mapping. OpenXR 1.1 added
// profiles and paths (grip_surface, the proximity paths of the touch
// controller); an instance of 1.0 sees none of them.
#pragma once

#include <string>
#include <vector>

namespace krnxr {

// How a path is read from a controller.
enum class SourceKind {
    None,          // the profile has the path, the device nothing for it: never active
    Button,        // a pressed byte (inputs 0-9, 16, 17): boolean
    Touch,         // a touched byte (inputs 16, 17): boolean
    TriggerValue,  // input 17's axis x, the pull 0..1: float
    StickX,        // input 16's axis x: float
    StickY,        // input 16's axis y: float
    Stick,         // input 16's axis x and y: vector2f
    GripPose,
    AimPose,
    Haptic,  // accepted and dropped: the wire carries no haptics
};

struct ProfilePath {
    std::string user;       // "/user/hand/left", "/user/hand/right", "/user/head", "/user/gamepad"
    std::string component;  // after the user path: "/input/select/click"
    SourceKind kind;
    int input;             // the device's input id for Button, Touch; -1 otherwise
    bool since11 = false;  // only in an OpenXR 1.1 instance
};

struct Profile {
    std::string path;           // "/interaction_profiles/khr/simple_controller"
    std::string localizedName;  // "Simple Controller"
    // Lower is chosen first when an application suggests several: the
    // profiles that use more of the device's inputs come first.
    int preference;
    std::vector<ProfilePath> paths;
    bool since11 = false;  // only in an OpenXR 1.1 instance
};

// Every profile, of both versions.
const std::vector<Profile>& AllProfiles();
// The profile of that path in an instance of OpenXR 1.1 (`openxr11`) or 1.0,
// null when that version has none.
const Profile* FindProfile(const std::string& path, bool openxr11);
// The entry for a full binding path such as "/user/hand/left/input/select/click",
// or an identifier without its component ("/user/hand/left/input/select")
// where the profile has one obvious component for it (click, else value);
// null for a path the profile lacks in that version.
const ProfilePath* FindProfilePath(const Profile& profile, const std::string& bindingPath, bool openxr11);

// The controller a hand's user path names: 0 left, 1 right, -1 other.
int HandOf(const std::string& userPath);

// The threshold at which a float input reads as a pressed boolean.
constexpr float kPressThreshold = 0.5f;

}  // namespace krnxr
