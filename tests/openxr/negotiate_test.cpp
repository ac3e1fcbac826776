// The runtime loaded and negotiated with as the loader does it, without the
// loader: what the Windows build is tested by under Wine (Debian has no
// Windows loader), and the negotiation's refusals on both systems.
#include "device_sim.h"
#include "negotiation.h"
#include "test_platform.h"
#include "xr_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace krntest {
namespace {

TEST(OpenXrNegotiation, AgreesOnInterfaceOneAndRefusesTheRest) {
    PFN_xrNegotiateLoaderRuntimeInterface negotiate = Negotiator();
    ASSERT_NE(negotiate, nullptr);
    XrNegotiateLoaderInfo info = LoaderInfo();
    XrNegotiateRuntimeRequest request = RuntimeRequest();
    ASSERT_EQ(negotiate(&info, &request), XR_SUCCESS);
    EXPECT_EQ(request.runtimeInterfaceVersion, 1u);
    EXPECT_EQ(XR_VERSION_MAJOR(request.runtimeApiVersion), 1u);
    // OpenXR 1.1 to a loader that knows it; a loader of 1.0 gets 1.0, which
    // is all it accepts.
    EXPECT_EQ(XR_VERSION_MINOR(request.runtimeApiVersion), 1u);
    EXPECT_NE(request.getInstanceProcAddr, nullptr);
    XrNegotiateLoaderInfo oldLoader = LoaderInfo();
    oldLoader.maxApiVersion = XR_MAKE_VERSION(1, 0, 20);
    XrNegotiateRuntimeRequest oldRequest = RuntimeRequest();
    ASSERT_EQ(negotiate(&oldLoader, &oldRequest), XR_SUCCESS);
    EXPECT_EQ(XR_VERSION_MINOR(oldRequest.runtimeApiVersion), 0u);

    struct Case {
        const char* what;
        std::function<void(XrNegotiateLoaderInfo&, XrNegotiateRuntimeRequest&)> spoil;
    } cases[] = {
        {"loader info of another type",
         [](auto& i, auto&) { i.structType = XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST; }},
        {"loader info of another size", [](auto& i, auto&) { i.structSize -= 4; }},
        {"loader info version 2", [](auto& i, auto&) { i.structVersion = 2; }},
        {"request of another type", [](auto&, auto& r) { r.structType = XR_LOADER_INTERFACE_STRUCT_LOADER_INFO; }},
        {"request of another size", [](auto&, auto& r) { r.structSize = 8; }},
        {"only interface versions 2 and 3",
         [](auto& i, auto&) {
             i.minInterfaceVersion = 2;
             i.maxInterfaceVersion = 3;
         }},
        {"only OpenXR 2",
         [](auto& i, auto&) {
             i.minApiVersion = XR_MAKE_VERSION(2, 0, 0);
             i.maxApiVersion = XR_MAKE_VERSION(2, 1, 0);
         }},
    };
    for (const Case& c : cases) {
        XrNegotiateLoaderInfo i = LoaderInfo();
        XrNegotiateRuntimeRequest r = RuntimeRequest();
        c.spoil(i, r);
        EXPECT_EQ(negotiate(&i, &r), XR_ERROR_INITIALIZATION_FAILED) << c.what;
        EXPECT_EQ(r.getInstanceProcAddr, nullptr) << c.what;
    }
    EXPECT_EQ(negotiate(nullptr, &request), XR_ERROR_INITIALIZATION_FAILED);
}

// The loader asks for functions before an instance exists; the rest need one.
TEST(OpenXrNegotiation, FunctionsBeforeAnInstance) {
    PFN_xrNegotiateLoaderRuntimeInterface negotiate = Negotiator();
    ASSERT_NE(negotiate, nullptr);
    XrNegotiateLoaderInfo info = LoaderInfo();
    XrNegotiateRuntimeRequest request = RuntimeRequest();
    ASSERT_EQ(negotiate(&info, &request), XR_SUCCESS);
    PFN_xrVoidFunction f = nullptr;
    EXPECT_EQ(request.getInstanceProcAddr(XR_NULL_HANDLE, "xrCreateInstance", &f), XR_SUCCESS);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(request.getInstanceProcAddr(XR_NULL_HANDLE, "xrEnumerateInstanceExtensionProperties", &f), XR_SUCCESS);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(request.getInstanceProcAddr(XR_NULL_HANDLE, "xrGetSystem", &f), XR_ERROR_HANDLE_INVALID);
    // f held a valid pointer from the lookup before, so null here shows that the refused call
    // cleared it.
    EXPECT_EQ(f, nullptr);
    // The refused lookup left f null, so the pointer is fetched again. The result code is ignored
    // because the same lookup was checked above.
    auto enumerate = reinterpret_cast<PFN_xrEnumerateInstanceExtensionProperties>([&] {
        request.getInstanceProcAddr(XR_NULL_HANDLE, "xrEnumerateInstanceExtensionProperties", &f);
        return f;
    }());
    // The usual two calls: capacity 0 asks for the count, then the array is sized to it and
    // filled.
    uint32_t count = 0;
    ASSERT_EQ(enumerate(nullptr, 0, &count, nullptr), XR_SUCCESS);
    // Every element needs its type set before the runtime writes to it, so the vector is filled
    // with copies of a typed one.
    std::vector<XrExtensionProperties> props(count, {XR_TYPE_EXTENSION_PROPERTIES});
    ASSERT_EQ(enumerate(nullptr, count, &count, props.data()), XR_SUCCESS);
    std::vector<std::string> names;
    for (auto& p : props) names.push_back(p.extensionName);
    EXPECT_NE(std::find(names.begin(), names.end(), "XR_MND_headless"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), KRNXR_TIME_EXTENSION), names.end());
    // The name checks above do not stop the test, so an empty list can get here, and count - 1
    // would wrap to 4294967295.
    if (count > 0) {
        EXPECT_EQ(enumerate(nullptr, count - 1, &count, props.data()), XR_ERROR_SIZE_INSUFFICIENT);
    }
}

TEST(OpenXrNegotiation, HeadlessSessionAgainstTheSimulator) {
    PFN_xrGetInstanceProcAddr getInstanceProcAddr = NegotiatedGetInstanceProcAddr();
    ASSERT_NE(getInstanceProcAddr, nullptr);
    DeviceSim sim;
    ASSERT_TRUE(sim.Start(ScenarioPath("still.json")));
    SetEnvironment("KORRIN_ADDRESS", sim.Address());
    XrApp app(getInstanceProcAddr);
    ASSERT_EQ(app.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME, KRNXR_TIME_EXTENSION}), XR_SUCCESS);
    PFN_xrVoidFunction convert = nullptr;
    EXPECT_EQ(app.getInstanceProcAddr(app.instance, KRNXR_TIME_FUNCTION, &convert), XR_SUCCESS);
    EXPECT_NE(convert, nullptr);
    ASSERT_EQ(app.WaitForSystem(15000), XR_SUCCESS);
    ASSERT_EQ(app.CreateHeadlessSession(), XR_SUCCESS);
    ASSERT_TRUE(app.RunUntil(XR_SESSION_STATE_FOCUSED, 10000)) << StateName(app.state);
    XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    spaceInfo.poseInReferenceSpace.orientation.w = 1;
    spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
    XrSpace view, stage;
    ASSERT_EQ(app.xrCreateReferenceSpace(app.session, &spaceInfo, &view), XR_SUCCESS);
    spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
    ASSERT_EQ(app.xrCreateReferenceSpace(app.session, &spaceInfo, &stage), XR_SUCCESS);
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    ASSERT_EQ(app.xrLocateSpace(view, stage, app.Frame(), &location), XR_SUCCESS);
    EXPECT_NE(location.locationFlags & XR_SPACE_LOCATION_POSITION_TRACKED_BIT, 0u);
    // still.json: the head at (0.1, 0.05, -0.2) at eye level, 1.5 m floor.
    EXPECT_NEAR(location.pose.position.x, 0.1, 1e-4);
    EXPECT_NEAR(location.pose.position.y, 1.55, 1e-4);
    EXPECT_NEAR(location.pose.position.z, -0.2, 1e-4);
    ASSERT_EQ(app.xrRequestExitSession(app.session), XR_SUCCESS);
    ASSERT_TRUE(app.RunUntil(XR_SESSION_STATE_STOPPING, 5000)) << StateName(app.state);
    ASSERT_EQ(app.xrEndSession(app.session), XR_SUCCESS);
    ASSERT_TRUE(app.RunUntil(XR_SESSION_STATE_EXITING, 5000)) << StateName(app.state);
    app.Destroy();
}

// xrCreateInstance of a runtime negotiated with, which loads the library
// (XR_ERROR_RUNTIME_FAILURE when it can't).
XrResult CreateInstance() {
    PFN_xrGetInstanceProcAddr getInstanceProcAddr = NegotiatedGetInstanceProcAddr();
    if (getInstanceProcAddr == nullptr) return XR_ERROR_RUNTIME_UNAVAILABLE;
    XrApp app(getInstanceProcAddr);
    XrResult result = app.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME});
    app.Destroy();
    return result;
}

// With no XR_RUNTIME_JSON, the manifest is the one beside the runtime, and
// a KORRIN_LIBRARY relative to that folder is found there, whatever the
// working directory (the test's own scratch folder).
TEST(OpenXrNegotiation, ARelativeLibraryPathIsTakenFromTheManifestsFolder) {
    UnsetEnvironment("XR_RUNTIME_JSON");
    SetEnvironment("KORRIN_LIBRARY", KRNXR_LIBRARY_FILE);
    EXPECT_EQ(CreateInstance(), XR_SUCCESS);
}

// A real library planted under the working directory, named by a relative
// KORRIN_LIBRARY, is not loaded: nothing by that name lies beside the
// manifest, so the runtime has no library.
TEST(OpenXrNegotiation, ALibraryPlantedInTheWorkingDirectoryIsNotLoaded) {
    UnsetEnvironment("XR_RUNTIME_JSON");
    std::filesystem::path runtime = RuntimePath();
    ASSERT_TRUE(MakeDirectory("planted"));
    std::filesystem::copy_file(runtime.parent_path() / KRNXR_LIBRARY_FILE,
                               std::filesystem::path("planted") / KRNXR_LIBRARY_FILE);
    SetEnvironment("KORRIN_LIBRARY", std::string("planted/") + KRNXR_LIBRARY_FILE);
    EXPECT_EQ(CreateInstance(), XR_ERROR_RUNTIME_FAILURE);
}

// OpenXR 1.1's profiles and paths for an instance that asks for 1.1, none
// of them for one of 1.0 (Debian's 1.0 loader refuses 1.1 instances itself,
// so this negotiates directly); a 1.1 profile reads the device as the older
// ones do. The automation functions stay out of an instance that did not
// enable their extension, also where it is offered.
TEST(OpenXrNegotiation, OpenXr11ProfilesOnlyInAnInstanceOf11) {
    PFN_xrGetInstanceProcAddr getInstanceProcAddr = NegotiatedGetInstanceProcAddr();
    ASSERT_NE(getInstanceProcAddr, nullptr);
    DeviceSim sim;
    ASSERT_TRUE(sim.Start(ScenarioPath("still.json")));
    SetEnvironment("KORRIN_ADDRESS", sim.Address());
    SetEnvironment("KORRIN_OPENXR_AUTOMATION", "1");
    struct Case {
        const char* profile;
        const char* path;
    } cases[] = {
        {"/interaction_profiles/meta/touch_controller_quest_2", "/user/hand/right/input/a/click"},
        {"/interaction_profiles/bytedance/pico4_controller", "/user/hand/left/input/grip_surface/pose"},
        {"/interaction_profiles/khr/simple_controller", "/user/hand/left/input/grip_surface/pose"},
        {"/interaction_profiles/oculus/touch_controller", "/user/hand/right/input/trigger/proximity"},
    };
    for (bool v11 : {false, true}) {
        SCOPED_TRACE(v11 ? "OpenXR 1.1" : "OpenXR 1.0");
        XrApp app(getInstanceProcAddr);
        ASSERT_EQ(app.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}, XR_MAKE_VERSION(1, v11 ? 1 : 0, 0)), XR_SUCCESS);
        PFN_xrVoidFunction f = nullptr;
        EXPECT_EQ(app.getInstanceProcAddr(app.instance, "xrSetInputDeviceActiveEXT", &f),
                  XR_ERROR_FUNCTION_UNSUPPORTED);
        XrActionSet set = app.CreateActionSet("test");
        XrAction pose = app.CreateAction(set, "pose", XR_ACTION_TYPE_POSE_INPUT);
        // The type of the action does not matter to a suggestion.
        for (const Case& c : cases)
            EXPECT_EQ(app.Suggest(c.profile, {{pose, app.Path(c.path)}}), v11 ? XR_SUCCESS : XR_ERROR_PATH_UNSUPPORTED)
                << c.profile << " " << c.path;
        if (!v11) {
            app.Destroy();
            continue;
        }
        // Of the profiles suggested for the left hand, the PICO 4's is
        // chosen over the simple controller's; its grip_surface is the
        // controller's grip (still.json: controller 0 at (-0.2, -0.3, -0.4)).
        ASSERT_EQ(app.WaitForSystem(15000), XR_SUCCESS);
        ASSERT_EQ(app.CreateHeadlessSession(), XR_SUCCESS);
        ASSERT_EQ(app.Attach({set}), XR_SUCCESS);
        ASSERT_TRUE(app.RunUntil(XR_SESSION_STATE_FOCUSED, 10000)) << StateName(app.state);
        ASSERT_EQ(app.Sync({{set, XR_NULL_PATH}}), XR_SUCCESS);
        XrInteractionProfileState profile{XR_TYPE_INTERACTION_PROFILE_STATE};
        ASSERT_EQ(app.xrGetCurrentInteractionProfile(app.session, app.Path("/user/hand/left"), &profile), XR_SUCCESS);
        EXPECT_EQ(profile.interactionProfile, app.Path("/interaction_profiles/bytedance/pico4_controller"));
        XrActionSpaceCreateInfo spaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
        spaceInfo.action = pose;
        spaceInfo.subactionPath = XR_NULL_PATH;
        spaceInfo.poseInActionSpace.orientation.w = 1;
        XrSpace hand, local;
        ASSERT_EQ(app.xrCreateActionSpace(app.session, &spaceInfo, &hand), XR_SUCCESS);
        ASSERT_EQ(app.Sync({{set, XR_NULL_PATH}}), XR_SUCCESS);
        XrReferenceSpaceCreateInfo localInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
        localInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
        localInfo.poseInReferenceSpace.orientation.w = 1;
        ASSERT_EQ(app.xrCreateReferenceSpace(app.session, &localInfo, &local), XR_SUCCESS);
        XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
        ASSERT_EQ(app.xrLocateSpace(hand, local, app.Frame(), &location), XR_SUCCESS);
        EXPECT_NE(location.locationFlags & XR_SPACE_LOCATION_POSITION_VALID_BIT, 0u);
        EXPECT_NEAR(location.pose.position.x, -0.2, 1e-4);
        EXPECT_NEAR(location.pose.position.z, -0.4, 1e-4);
        app.Destroy();
    }
    UnsetEnvironment("KORRIN_OPENXR_AUTOMATION");
}

}  // namespace
}  // namespace krntest
