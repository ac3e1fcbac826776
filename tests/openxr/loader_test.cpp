// The runtime as applications meet it: through Debian's OpenXR loader, with
// the core validation layer on, against korrin-devicesim.
#include "Korrin_Simulator.h"
#include "device_sim.h"
#include "motion.h"
#include "pose_math.h"
#include "test_platform.h"
#include "test_server.h"
#include "xr_driver.h"

#include <time.h>
#define XR_USE_TIMESPEC
#include <openxr/openxr_platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

// Declared here so that its address can be given to XrApp. The tests call OpenXR through the
// functions an XrApp holds, or look an extension's functions up through the app's
// getInstanceProcAddr.
extern "C" XRAPI_ATTR XrResult XRAPI_CALL xrGetInstanceProcAddr(XrInstance, const char*, PFN_xrVoidFunction*);

// Debian's loader (1.0.20) keeps a few allocations of each instance past
// xrDestroyInstance; they are its own, not the runtime's, so LeakSanitizer
// (the linux-asan preset) is told to pass over leaks made inside it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libopenxr_loader.so\n"; }

namespace krntest {
namespace {

// A file that can't be opened gives an empty string and no error, so for ValidationFindings a
// missing file and a silent layer look the same. The test ValidationFindingsAreSeen is what tells
// the two apart.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pose a scenario keyframe gives, as the runtime must report it in LOCAL.
XrPosef ScenarioPose(krnpose::Vec3 position, krnpose::Euler euler) {
    // The fields are copied by name because the orders differ: krnpose::Quat starts with w,
    // XrQuaternionf ends with it. The maths is done in double and narrowed here, which is one
    // reason why ExpectPose compares with tolerances.
    krnpose::Quat q = krnpose::QuatFromEuler(euler);
    return {{float(q.x), float(q.y), float(q.z), float(q.w)},
            {float(position.x), float(position.y), float(position.z)}};
}

// Same rotation (q or -q) and position, within float rounding.
void ExpectPose(const XrPosef& want, const XrPosef& got, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_NEAR(want.position.x, got.position.x, 1e-4);
    EXPECT_NEAR(want.position.y, got.position.y, 1e-4);
    EXPECT_NEAR(want.position.z, got.position.z, 1e-4);
    // The dot product of two unit quaternions is the cosine of half the angle between the
    // rotations, and its sign only tells q from -q, hence the absolute value below. A tolerance of
    // 1e-5 lets through about 0.0045 rad of half angle, so roughly half a degree of rotation.
    double dot = double(want.orientation.x) * got.orientation.x + double(want.orientation.y) * got.orientation.y +
                 double(want.orientation.z) * got.orientation.z + double(want.orientation.w) * got.orientation.w;
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-5);
}

// Tests compare the flags for equality with this value, so one missing bit fails them. A device
// that is away, or a space without a pose, is expected to give 0 instead: neither valid nor
// tracked.
constexpr XrSpaceLocationFlags kAllValid =
    XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
    XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT;

// Shared set-up of the tests that go through the loader. A test starts a device, creates an
// instance in app_, and destroys app_ itself before it reads the validation file. TearDown
// destroys app_ once more, which matters when an ASSERT left the test early, so Destroy has to put
// up with a second call.
class OpenXrLoader : public ::testing::Test {
protected:
    // The loader looks at these variables when it loads the runtime and its layers, so they must
    // be set before the first call that goes through app_. A test that wants another manifest sets
    // the variable again before it creates its instance.
    void SetUp() override {
        SetEnvironment("XR_RUNTIME_JSON", KRNXR_MANIFEST);
        SetEnvironment("XR_ENABLE_API_LAYERS", "XR_APILAYER_LUNARG_core_validation");
        // The file's name is the same for each test, so tests that run at the same time need
        // working directories of their own, or one would read the other's findings.
        validationFile_ = CurrentDirectory() + "/validation.txt";
        SetEnvironment("XR_CORE_VALIDATION_EXPORT_TYPE", "text");
        SetEnvironment("XR_CORE_VALIDATION_FILE_NAME", validationFile_);
    }

    // The application goes before the device, so that the runtime ends its session and instance
    // while the device it talks to is still there.
    void TearDown() override {
        app_.Destroy();
        sim_.Stop();
    }

    // The address is known only once the simulator has started, so the variable is set after Start
    // and before the runtime looks for the system. ASSERT_TRUE leaves just this helper: if the
    // start fails, the test is marked as failed but goes on with its next line.
    void StartSim(const char* scenario = "still.json") {
        ASSERT_TRUE(sim_.Start(ScenarioPath(scenario)));
        SetEnvironment("KORRIN_ADDRESS", sim_.Address());
    }

    // What the validation layer wrote apart from its greeting.
    std::string ValidationFindings() {
        std::string all = ReadAll(validationFile_), findings;
        std::istringstream lines(all);
        // Only lines with the marker are kept, so the further lines of a longer finding may be
        // lost. That does no harm here: the tests ask only whether the result is empty, and the
        // text is there to be printed when they fail.
        for (std::string line; std::getline(lines, line);)
            if (line.find("VALID_") != std::string::npos) findings += line + "\n";
        return findings;
    }

    // A zeroed pose has the quaternion 0, 0, 0, 0, which is no rotation and would be refused as an
    // invalid pose. Setting w to 1 makes it the identity, so the space coincides with the
    // runtime's own. The tests don't destroy the space: it goes with its session.
    XrSpace ReferenceSpace(XrReferenceSpaceType type) {
        XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
        info.referenceSpaceType = type;
        info.poseInReferenceSpace.orientation.w = 1;
        XrSpace space = XR_NULL_HANDLE;
        EXPECT_EQ(app_.xrCreateReferenceSpace(app_.session, &info, &space), XR_SUCCESS);
        return space;
    }

    // The time comes from app_.Frame(), so each call here also runs the frame loop on by a frame.
    // Tests that call this in a loop rely on it to keep frames going. EXPECT is used because
    // ASSERT can't be used in a function that returns a value.
    XrSpaceLocation Locate(XrSpace space, XrSpace base) {
        XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
        EXPECT_EQ(app_.xrLocateSpace(space, base, app_.Frame(), &location), XR_SUCCESS);
        return location;
    }

    DeviceSim sim_;
    XrApp app_{&::xrGetInstanceProcAddr};
    std::string validationFile_;
};

// Takes one session from instance to exit. The order is OpenXR's own: actions are made and
// bindings suggested before the set is attached, attaching needs the session, and input is read
// once the session is focused. The expected poses are those of still.json, the scenario that
// StartSim uses when none is named.
TEST_F(OpenXrLoader, HeadlessSessionTracksAndReadsTheSimulator) {
    StartSim();
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME, "XR_KHR_convert_timespec_time"}), XR_SUCCESS);
    XrInstanceProperties props{XR_TYPE_INSTANCE_PROPERTIES};
    ASSERT_EQ(app_.xrGetInstanceProperties(app_.instance, &props), XR_SUCCESS);
    EXPECT_STREQ(props.runtimeName, "Korrin OpenXR runtime");
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    // XrTime is CLOCK_MONOTONIC's nanoseconds, both ways.
    PFN_xrConvertTimeToTimespecTimeKHR toTimespec = nullptr;
    PFN_xrConvertTimespecTimeToTimeKHR fromTimespec = nullptr;
    // Both functions can be looked up only because their extension was named in CreateInstance
    // above. The table of wrong calls at the end asks for one of them without the extension and
    // gets XR_ERROR_FUNCTION_UNSUPPORTED.
    ASSERT_EQ(app_.getInstanceProcAddr(app_.instance, "xrConvertTimeToTimespecTimeKHR",
                                       reinterpret_cast<PFN_xrVoidFunction*>(&toTimespec)),
              XR_SUCCESS);
    ASSERT_EQ(app_.getInstanceProcAddr(app_.instance, "xrConvertTimespecTimeToTimeKHR",
                                       reinterpret_cast<PFN_xrVoidFunction*>(&fromTimespec)),
              XR_SUCCESS);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    XrTime xrNow = 0;
    ASSERT_EQ(fromTimespec(app_.instance, &now, &xrNow), XR_SUCCESS);
    // The seconds are widened to XrTime's 64 bits before they are multiplied. 12 s and 5 ns, for
    // example, make 12000000005. The comparison is exact, as no rounding is involved in either
    // direction.
    EXPECT_EQ(xrNow, XrTime(now.tv_sec) * 1000000000 + now.tv_nsec);
    timespec back{};
    ASSERT_EQ(toTimespec(app_.instance, xrNow, &back), XR_SUCCESS);
    EXPECT_EQ(back.tv_sec, now.tv_sec);
    EXPECT_EQ(back.tv_nsec, now.tv_nsec);
    // Valid XrTime values are greater than zero, so 0 must be refused and not turned into a
    // timespec of zero.
    EXPECT_EQ(toTimespec(app_.instance, 0, &back), XR_ERROR_TIME_INVALID);
    XrSystemProperties system{XR_TYPE_SYSTEM_PROPERTIES};
    ASSERT_EQ(app_.xrGetSystemProperties(app_.instance, app_.system, &system), XR_SUCCESS);
    EXPECT_TRUE(system.trackingProperties.positionTracking);
    EXPECT_TRUE(system.trackingProperties.orientationTracking);

    // Actions before the session runs: select on both hands, a grip pose.
    XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
    // The first name must be made of the characters a path component allows, in lower case; the
    // localized one is free text for people. Both are checked separately by the runtime, as the
    // table of wrong calls shows.
    std::strcpy(setInfo.actionSetName, "test");
    std::strcpy(setInfo.localizedActionSetName, "Test");
    XrActionSet set;
    ASSERT_EQ(app_.xrCreateActionSet(app_.instance, &setInfo, &set), XR_SUCCESS);
    XrPath hands[2] = {app_.Path("/user/hand/left"), app_.Path("/user/hand/right")};
    // Each action declares both hands as subaction paths. Without that, the state and space
    // requests below, which name the left hand alone, would be refused with
    // XR_ERROR_PATH_UNSUPPORTED.
    auto makeAction = [&](const char* name, XrActionType type) {
        XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
        std::strcpy(info.actionName, name);
        std::strcpy(info.localizedActionName, name);
        info.actionType = type;
        info.countSubactionPaths = 2;
        info.subactionPaths = hands;
        XrAction action = XR_NULL_HANDLE;
        EXPECT_EQ(app_.xrCreateAction(set, &info, &action), XR_SUCCESS);
        return action;
    };
    XrAction select = makeAction("select", XR_ACTION_TYPE_BOOLEAN_INPUT);
    XrAction selectValue = makeAction("select_value", XR_ACTION_TYPE_FLOAT_INPUT);
    XrAction grip = makeAction("grip", XR_ACTION_TYPE_POSE_INPUT);
    XrAction buzz = makeAction("buzz", XR_ACTION_TYPE_VIBRATION_OUTPUT);
    // One input may feed several actions: the left select/click is bound to the boolean `select`
    // and also to the float `select_value`, for which OpenXR turns a click into 0 or 1. The right
    // hand has no binding for `select_value` or `buzz`, so those are only asked for or used on the
    // left.
    std::vector<XrActionSuggestedBinding> bindings = {{select, app_.Path("/user/hand/left/input/select/click")},
                                                      {select, app_.Path("/user/hand/right/input/select/click")},
                                                      {selectValue, app_.Path("/user/hand/left/input/select/click")},
                                                      {grip, app_.Path("/user/hand/left/input/grip/pose")},
                                                      {grip, app_.Path("/user/hand/right/input/grip/pose")},
                                                      {buzz, app_.Path("/user/hand/left/output/haptic")}};
    XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
    suggested.interactionProfile = app_.Path("/interaction_profiles/khr/simple_controller");
    suggested.countSuggestedBindings = static_cast<uint32_t>(bindings.size());
    suggested.suggestedBindings = bindings.data();
    ASSERT_EQ(app_.xrSuggestInteractionProfileBindings(app_.instance, &suggested), XR_SUCCESS);

    ASSERT_EQ(app_.CreateHeadlessSession(), XR_SUCCESS);
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = 1;
    attach.actionSets = &set;
    // Attaching can be done once in a session and closes the set: no action can be added and no
    // binding suggested afterwards. So the actions and bindings used below must all exist by now.
    ASSERT_EQ(app_.xrAttachSessionActionSets(app_.session, &attach), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) << StateName(app_.state);
    // A hand's profile changes only in xrSyncActions, and only there is the
    // change announced.
    EXPECT_EQ(app_.profileChanges, 0);

    // Spaces: VIEW in LOCAL is the headset as served; STAGE is 1.5 m below.
    uint32_t count = 0;
    XrReferenceSpaceType types[3];
    ASSERT_EQ(app_.xrEnumerateReferenceSpaces(app_.session, 3, &count, types), XR_SUCCESS);
    EXPECT_EQ(count, 3u);
    XrSpace view = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    XrSpace local = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    XrSpace stage = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_STAGE);
    XrPosef head = ScenarioPose({0.1, 0.05, -0.2}, {30, 10, 5});
    XrSpaceLocation inLocal = Locate(view, local);
    EXPECT_EQ(inLocal.locationFlags, kAllValid);
    ExpectPose(head, inLocal.pose, "VIEW in LOCAL");
    XrSpaceLocation inStage = Locate(view, stage);
    EXPECT_EQ(inStage.locationFlags, kAllValid);
    XrPosef headOnFloor = head;
    // Only the height differs between the two spaces, so the headset's y of 0.05 in LOCAL becomes
    // 1.55 in STAGE, while x, z and the rotation stay as they are.
    headOnFloor.position.y += 1.5f;
    ExpectPose(headOnFloor, inStage.pose, "VIEW in STAGE");
    // What the library itself reads for origin 0 (the one the runtime keeps).
    PoseRecord records[3];
    KRN_GetSyncPose_S(0, records, 3);
    ASSERT_EQ(records[0].originModel, 0);
    // The matrix is stored row by row, so the last column, the position, is at indices 3, 7 and
    // 11. This read and the location it is compared with are made at different moments, which
    // works because the headset holds still in this scenario.
    XrPosef read{{0, 0, 0, 1}, {records[0].poseMatrix[3], records[0].poseMatrix[7], records[0].poseMatrix[11]}};
    krnpose::Quat q = krnpose::MatrixQuat(records[0].poseMatrix);
    read.orientation = {float(q.x), float(q.y), float(q.z), float(q.w)};
    ExpectPose(read, inLocal.pose, "VIEW in LOCAL against the library");

    // select/click follows the trigger: seen pressed and released again,
    // each change flagged once with its time.
    XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
    get.action = select;
    // Only the left hand is asked for. With no subaction path the states of both hands would be
    // merged, and a trigger on the right could hide or add a change.
    get.subactionPath = hands[0];
    XrActiveActionSet active{set, XR_NULL_PATH};
    XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
    sync.countActiveActionSets = 1;
    sync.activeActionSets = &active;
    int presses = 0, releases = 0;
    bool last = false, first = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    XrTime previousChange = 0;
    // Two releases end the loop early, but the checks after it ask for only one press and one
    // release. That way a slow machine, which gets through less of the trigger's cycle in the 4 s,
    // still passes.
    while (std::chrono::steady_clock::now() < deadline && releases < 2) {
        app_.Frame();
        ASSERT_EQ(app_.xrSyncActions(app_.session, &sync), XR_SUCCESS);
        XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
        ASSERT_EQ(app_.xrGetActionStateBoolean(app_.session, &get, &state), XR_SUCCESS);
        ASSERT_TRUE(state.isActive);
        bool now = state.currentState == XR_TRUE;
        // The first sync has no earlier one to compare with and only sets the starting state.
        // After it, states of off, on, on, off must be flagged as changed at the second and the
        // fourth sync and not at the third.
        if (!first) {
            EXPECT_EQ(state.changedSinceLastSync == XR_TRUE, now != last);
            if (now != last) {
                // `previousChange` still holds the change time seen at the sync before, so a new
                // change must carry a strictly later one. It is overwritten only at the end of the
                // turn, after this comparison.
                EXPECT_GT(state.lastChangeTime, previousChange);
                (now ? presses : releases) += 1;
            }
        }
        // The copied request keeps the left hand as its subaction path, which is the hand
        // `select_value` is bound on. Both actions share one input, so while `select` is pressed
        // the float action must be active as well.
        if (now && !first) {
            XrActionStateFloat value{XR_TYPE_ACTION_STATE_FLOAT};
            XrActionStateGetInfo getValue = get;
            getValue.action = selectValue;
            ASSERT_EQ(app_.xrGetActionStateFloat(app_.session, &getValue, &value), XR_SUCCESS);
            EXPECT_TRUE(value.isActive);
        }
        previousChange = state.lastChangeTime;
        last = now;
        first = false;
    }
    EXPECT_GE(presses, 1);
    EXPECT_GE(releases, 1);
    // The announcement waits in the event queue until it is polled, so the queue is emptied before
    // the counter is read. Before the first sync the counter had to be 0.
    app_.PollEvents();
    EXPECT_GE(app_.profileChanges, 1);

    XrInteractionProfileState profile{XR_TYPE_INTERACTION_PROFILE_STATE};
    // The right hand is asked here although the loop above watched the left one: the suggested
    // bindings cover both hands, so both get the profile.
    ASSERT_EQ(app_.xrGetCurrentInteractionProfile(app_.session, hands[1], &profile), XR_SUCCESS);
    EXPECT_EQ(profile.interactionProfile, app_.Path("/interaction_profiles/khr/simple_controller"));
    XrBoundSourcesForActionEnumerateInfo boundInfo{XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
    boundInfo.action = select;
    XrPath sources[4];
    // Room for 4 paths, of which 2 are filled: `select` is bound once on each hand. No subaction
    // path restricts this query, so both bindings are listed.
    ASSERT_EQ(app_.xrEnumerateBoundSourcesForAction(app_.session, &boundInfo, 4, &count, sources), XR_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(sources[0], app_.Path("/user/hand/left/input/select/click"));
    XrInputSourceLocalizedNameGetInfo nameInfo{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
    nameInfo.sourcePath = sources[0];
    nameInfo.whichComponents = XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT |
                               XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT |
                               XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT;
    char name[128];
    ASSERT_EQ(app_.xrGetInputSourceLocalizedName(app_.session, &nameInfo, sizeof name, &count, name), XR_SUCCESS);
    // The name is put together from the three parts asked for above: "Left Hand" for the user
    // path, "Simple Controller" for the profile and "Select Click" for the component.
    EXPECT_STREQ(name, "Left Hand Simple Controller Select Click");

    // The grip pose of the left controller, as served.
    XrActionSpaceCreateInfo gripInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    gripInfo.action = grip;
    // The grip action is bound on both hands, so the path picks the left one. The identity offset
    // below keeps the space exactly on the controller's grip, which lets the served pose be
    // compared directly.
    gripInfo.subactionPath = hands[0];
    gripInfo.poseInActionSpace.orientation.w = 1;
    XrSpace gripSpace;
    ASSERT_EQ(app_.xrCreateActionSpace(app_.session, &gripInfo, &gripSpace), XR_SUCCESS);
    XrSpaceLocation gripInLocal = Locate(gripSpace, local);
    EXPECT_EQ(gripInLocal.locationFlags, kAllValid);
    ExpectPose(ScenarioPose({-0.2, -0.3, -0.4}, {10, -20, 0}), gripInLocal.pose, "left grip in LOCAL");

    // Haptics are accepted (and dropped).
    XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
    vibration.duration = XR_MIN_HAPTIC_DURATION;
    vibration.frequency = XR_FREQUENCY_UNSPECIFIED;
    vibration.amplitude = 0.5f;
    XrHapticActionInfo haptic{XR_TYPE_HAPTIC_ACTION_INFO};
    haptic.action = buzz;
    EXPECT_EQ(
        app_.xrApplyHapticFeedback(app_.session, &haptic, reinterpret_cast<const XrHapticBaseHeader*>(&vibration)),
        XR_SUCCESS);

    // The device's events were taken from the library and not passed on.
    EventRecord event;
    // The test reads the library's own queue here, past the runtime. A few events may have come in
    // since the runtime last emptied it, hence the allowance of two; if the runtime didn't take
    // them, the trigger's events of the whole loop would have piled up.
    int left = 0;
    while (KRN_PollEventQueue_S(&event)) ++left;
    EXPECT_LE(left, 2);

    // A clean end.
    ASSERT_EQ(app_.xrRequestExitSession(app_.session), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_STOPPING, 2000)) << StateName(app_.state);
    // The session can be ended only in the STOPPING state, and the move to EXITING comes only
    // after it has ended. Calling this earlier would give XR_ERROR_SESSION_NOT_STOPPING.
    ASSERT_EQ(app_.xrEndSession(app_.session), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_EXITING, 2000)) << StateName(app_.state);
    app_.Destroy();
    // Read after Destroy, so that whatever the layer finds in the calls that take the session and
    // instance down counts as well.
    EXPECT_EQ(ValidationFindings(), "");
}

// "Unavailable" tells an application to try again later, unlike "unsupported", which is final and
// which the runtime gives for a handheld display. The same instance is kept throughout, so finding
// the device must not need a new one. The first address is a loopback address at which this test
// starts nothing.
TEST_F(OpenXrLoader, SystemUnavailableUntilTheDeviceAnswers) {
    SetEnvironment("KORRIN_ADDRESS", "127.22.0.1");
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}), XR_SUCCESS);
    XrSystemGetInfo info{XR_TYPE_SYSTEM_GET_INFO};
    info.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrSystemId system;
    EXPECT_EQ(app_.xrGetSystem(app_.instance, &info, &system), XR_ERROR_FORM_FACTOR_UNAVAILABLE);
    // The address is read at each attempt: a device that appears is found.
    StartSim();
    EXPECT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    app_.Destroy();
    EXPECT_EQ(ValidationFindings(), "");
}

// An engine's frame loop: one thread waits for frames and hands each on to
// a render thread that begins and ends it, while a third locates a space
// all along. The second wait is held until the frame before it is begun
// (never refused), the display times rise, and neither the waits nor the
// sleeps in them keep the other threads out.
TEST_F(OpenXrLoader, PipelinedFrameLoopOnTwoThreads) {
    StartSim();
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}), XR_SUCCESS);
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    ASSERT_EQ(app_.CreateHeadlessSession(), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) << StateName(app_.state);
    XrSpace local = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    XrSpace view = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);

    // The render side sleeps 15 ms before each begin, so the 40 frames take at least 0.6 s. That
    // is time enough for the locating thread to get many turns if nothing keeps it out.
    constexpr int kFrames = 40;
    std::mutex m;
    std::condition_variable cv;
    std::deque<XrTime> toRender;
    // Atomic because the locating thread reads it without the mutex. It is nevertheless set under
    // the mutex, so that the render loop can't test its condition, miss the notification and then
    // sleep for good.
    std::atomic<bool> done{false};
    // Needs no lock for the final checks: the simulation thread alone fills `waitResults` and
    // `displayTimes`, which are read after it is joined, and the render loop on the test's own
    // thread fills the other two.
    std::vector<XrResult> waitResults, beginResults, endResults;
    std::vector<XrTime> displayTimes;
    std::thread simulation([&] {
        for (int i = 0; i < kFrames; ++i) {
            XrFrameState frame{XR_TYPE_FRAME_STATE};
            // The mutex must not be held during this call. It blocks until the previous frame is
            // begun, and the render loop needs the mutex to fetch that frame, so holding it here
            // would leave both threads waiting for each other.
            XrResult r = app_.xrWaitFrame(app_.session, nullptr, &frame);
            std::lock_guard<std::mutex> lock(m);
            waitResults.push_back(r);
            // A failed wait ends the thread's loop but still reaches the code below that sets
            // `done`, so the other two threads stop as well. Leaving the loop body releases the
            // lock, which has to happen before the same mutex is taken again there.
            if (r != XR_SUCCESS) break;
            displayTimes.push_back(frame.predictedDisplayTime);
            toRender.push_back(frame.predictedDisplayTime);
            cv.notify_one();
        }
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    });
    std::atomic<int> locates{0};
    std::thread locator([&] {
        while (!done) {
            XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
            // Time 1 lies far in the past but is a valid XrTime, and the result counts as soon as
            // the call succeeds. The point is that the call returns while another thread sits in
            // xrWaitFrame, not which pose it gives.
            if (app_.xrLocateSpace(view, local, 1, &location) == XR_SUCCESS) ++locates;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (;;) {
        XrTime display;
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return !toRender.empty() || done; });
            // The wait ends on a queued frame or on `done`, so an empty queue here means that no
            // more will come. Frames queued before `done` was set are still rendered, because the
            // queue is looked at first.
            if (toRender.empty()) break;
            display = toRender.front();
            toRender.pop_front();
        }
        // A render thread that comes late, by more than a display period:
        // the simulation thread's next wait must hold until this begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        // Results are collected and checked after the joins. An ASSERT at this point would leave
        // the test with two threads still running, and destroying a std::thread that wasn't joined
        // ends the whole program.
        beginResults.push_back(app_.xrBeginFrame(app_.session, nullptr));
        XrFrameEndInfo end{XR_TYPE_FRAME_END_INFO};
        // The frame must be ended with the display time its own wait predicted. The queue carries
        // that time across the threads, since by now the simulation thread may have waited for a
        // later frame.
        end.displayTime = display;
        end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
        endResults.push_back(app_.xrEndFrame(app_.session, &end));
    }
    simulation.join();
    locator.join();
    // Comparing with a full vector checks the number of frames too: a loop that stopped early
    // gives a shorter vector and fails, even if the results it has are successes.
    EXPECT_EQ(waitResults, std::vector<XrResult>(kFrames, XR_SUCCESS));
    EXPECT_EQ(beginResults, std::vector<XrResult>(kFrames, XR_SUCCESS));
    EXPECT_EQ(endResults, std::vector<XrResult>(kFrames, XR_SUCCESS));
    for (size_t i = 1; i < displayTimes.size(); ++i) EXPECT_GT(displayTimes[i], displayTimes[i - 1]) << i;
    EXPECT_GT(locates.load(), 0);
    app_.Destroy();
    EXPECT_EQ(ValidationFindings(), "");
}

// KORRIN_LIBRARY relative to the manifest's folder, through the loader: a
// file of that name in the working directory (here no library at all) is
// passed over for the library beside the manifest, which then reaches the
// device.
TEST_F(OpenXrLoader, ARelativeLibraryPathPassesOverTheWorkingDirectory) {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the runtime looks for its library. As the contents are plain text, loading this file
    // could only fail, so reaching the device proves that another one was used.
    std::ofstream(std::string("./") + KRNXR_LIBRARY_FILE) << "planted: not a library";
    SetEnvironment("KORRIN_LIBRARY", std::string("./") + KRNXR_LIBRARY_FILE);
    StartSim();
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}), XR_SUCCESS);
    EXPECT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    app_.Destroy();
    EXPECT_EQ(ValidationFindings(), "");
}

// When no device is reached, the runtime says why to the application's
// debug messenger (and on standard error), once per cause: which address it
// tried and which setting gave it, with the library's own text, or which
// setting it could not use.
namespace {

// Points to the current case's vector while messages are wanted and is null otherwise. The
// callback drops what arrives then, such as messages sent while the instance is destroyed.
std::vector<std::string>* g_messages = nullptr;

XRAPI_ATTR XrBool32 XRAPI_CALL CollectMessage(XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                                              const XrDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // The text belongs to the runtime and is valid only during the callback, so it is copied into
    // a std::string. Returning XR_FALSE is what OpenXR asks of these callbacks.
    if (g_messages != nullptr && data->message != nullptr) g_messages->push_back(data->message);
    return XR_FALSE;
}

}  // namespace

// Runs the cases one after the other, each with a new instance and with its own environment and
// configuration file. In each, xrGetSystem must go on failing as "unavailable" while exactly one
// error message arrives, and that message must contain each of the wanted pieces of text.
TEST_F(OpenXrLoader, NoDeviceSaysWhyOncePerCause) {
    // A null `address` or `usb` means that the variable is removed, not that it is set to an empty
    // string. The pieces in `wanted` may stand anywhere in the message and in any order, so the
    // wording around them is free to change.
    struct Case {
        const char* what;
        const char* address;
        const char* usb;
        const char* conf;  // korrin_openxr.conf.json beside the manifest, or null
        std::vector<std::string> wanted;
    } cases[] = {
        {"a name instead of an address",
         "localhost",
         nullptr,
         nullptr,
         {"KORRIN_ADDRESS", "\"localhost\" is not an IPv4 address"}},
        {"an address with a port", "127.0.0.1:8000", nullptr, nullptr, {"KORRIN_ADDRESS", "127.0.0.1:8000"}},
        {"nothing listening", "127.22.0.9", nullptr, nullptr, {"the network at 127.22.0.9", "KORRIN_ADDRESS"}},
        {"KORRIN_USB misspelt", nullptr, "yes", nullptr, {"KORRIN_USB=yes"}},
        {"a misspelt key", nullptr, nullptr, "{\"adress\": \"10.0.0.9\"}", {"\"adress\"", "address"}},
        {"invalid JSON", nullptr, nullptr, "{\"address\": ", {"not valid JSON", "byte"}},
    };
    std::string manifestDir = CurrentDirectory() + "/manifest";
    MakeDirectory(manifestDir);
    std::string manifest = manifestDir + "/korrin_openxr.json";
    // The folder is what comes before the last slash: "/a/b/c.json" gives "/a/b". The new manifest
    // lies elsewhere, so it has to name the built runtime by this full path instead of one
    // relative to itself.
    std::string runtimeDir = std::string(KRNXR_MANIFEST).substr(0, std::string(KRNXR_MANIFEST).rfind('/'));
    // A manifest of its own, so that a configuration file can lie beside it.
    std::ofstream(manifest) << "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"Korrin\", "
                               "\"library_path\": \""
                            << runtimeDir << "/libkorrin_openxr.so\"}}";
    // Replaces the manifest chosen in SetUp for the rest of this test. It must happen before the
    // first instance is created, as must the writing of the file it points to.
    SetEnvironment("XR_RUNTIME_JSON", manifest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case either sets or removes a variable, so nothing of the previous case is left
        // over. Otherwise a misspelt key in the configuration, for instance, could go unnoticed
        // behind an address that was still set.
        if (c.address)
            SetEnvironment("KORRIN_ADDRESS", c.address);
        else
            UnsetEnvironment("KORRIN_ADDRESS");
        if (c.usb)
            SetEnvironment("KORRIN_USB", c.usb);
        else
            UnsetEnvironment("KORRIN_USB");
        // Takes away the configuration file of the case before. For cases that never had one the
        // call fails, which is fine and is ignored. It has to come before the new file is written.
        std::remove((manifestDir + "/korrin_openxr.conf.json").c_str());
        if (c.conf) std::ofstream(manifestDir + "/korrin_openxr.conf.json") << c.conf;
        // Local to the case instead of app_, so that each case has an instance and a messenger of
        // its own and the single message can be attributed to it.
        XrApp app(&::xrGetInstanceProcAddr);
        ASSERT_EQ(app.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME, XR_EXT_DEBUG_UTILS_EXTENSION_NAME}), XR_SUCCESS);
        PFN_xrCreateDebugUtilsMessengerEXT create = nullptr;
        ASSERT_EQ(app.getInstanceProcAddr(app.instance, "xrCreateDebugUtilsMessengerEXT",
                                          reinterpret_cast<PFN_xrVoidFunction*>(&create)),
                  XR_SUCCESS);
        std::vector<std::string> messages;
        // Set before the messenger exists, so that not even a message sent during its creation is
        // missed.
        g_messages = &messages;
        XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        // Only errors are asked for. Were warnings or information let in too, the count of exactly
        // one message below would no longer speak of the cause alone.
        info.messageSeverities = XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        info.userCallback = &CollectMessage;
        XrDebugUtilsMessengerEXT messenger;
        ASSERT_EQ(create(app.instance, &info, &messenger), XR_SUCCESS);
        XrSystemGetInfo get{XR_TYPE_SYSTEM_GET_INFO};
        get.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
        XrSystemId system;
        // An application that polls for the system hears the cause once.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(app.xrGetSystem(app.instance, &get, &system), XR_ERROR_FORM_FACTOR_UNAVAILABLE);
        // Cleared before the check that follows, because a failing ASSERT returns at once and
        // destroys `messages`. The callback must not be left pointing at it when the instance is
        // taken down.
        g_messages = nullptr;
        ASSERT_EQ(messages.size(), 1u);
        for (const std::string& part : c.wanted) EXPECT_NE(messages[0].find(part), std::string::npos) << messages[0];
        app.Destroy();
    }
    // The environment belongs to the process and TearDown doesn't restore it, so the values of the
    // last case are removed by hand for tests that may run after this one.
    UnsetEnvironment("KORRIN_ADDRESS");
    UnsetEnvironment("KORRIN_USB");
}

// A device that serves no floor level (every record made for origin 0,
// whatever is asked): VIEW is tracked in LOCAL, STAGE has no pose, and the
// runtime stops asking for origin 1 rather than stalling frames for it.
TEST_F(OpenXrLoader, DeviceWithoutAFloorLevel) {
    TestServer server;
    // Must be on before the server starts, as the whole test rests on counting the requests that
    // named origin 1.
    server.KeepRequests(true);
    // The request is ignored, so a question for origin 1 gets the same records as one for origin
    // 0. The runtime can tell only by `originModel` in the answer that it didn't get the floor
    // level it asked for.
    server.SetReplyMaker([](const SyncRequest&, std::uint64_t) {
        SimulatorState state{};
        for (PoseRecord& pose : state.poses) {
            // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so this is the identity.
            // The next line puts 0.25 at index 7, the y of the position, which is the height found
            // in LOCAL at the end.
            for (int i = 0; i < 16; ++i) pose.poseMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
            pose.poseMatrix[7] = 0.25f;
            pose.originModel = 0;
        }
        state.headset.connected = 1;
        return state;
    });
    ASSERT_TRUE(server.StartOnOwnLoopback(8000));
    SetEnvironment("KORRIN_ADDRESS", server.Address());
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}), XR_SUCCESS);
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    ASSERT_EQ(app_.CreateHeadlessSession(), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 10000)) << StateName(app_.state);
    XrSpace view = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    XrSpace local = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    XrSpace stage = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_STAGE);
    auto askedForStage = [&] {
        size_t n = 0;
        // The comparison counts as 1 or 0, so `n` becomes the number of kept requests that asked
        // for origin 1.
        for (const SyncRequest& r : server.Requests()) n += r.originModel == 1;
        return n;
    };
    // The runtime must have tried origin 1 at least once by now. If it had never asked, the
    // equality at the end would hold without showing that it gave up.
    EXPECT_GT(askedForStage(), 0u);
    // Frames across more than the runtime's once-a-second retry.
    size_t before = askedForStage();
    // With a retry once a second, 2.5 s leave room for at least two of them. If the runtime still
    // retried, the count compared after the loop would have grown.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(Locate(view, local).locationFlags, kAllValid);
        // Zero means that STAGE is reported as having neither a valid nor a tracked pose. The line
        // before shows in the same turn that the headset itself is tracked, so the lack of a floor
        // doesn't spoil the other spaces.
        EXPECT_EQ(Locate(view, stage).locationFlags, 0u);
    }
    EXPECT_NEAR(Locate(view, local).pose.position.y, 0.25, 1e-6);
    EXPECT_EQ(askedForStage(), before);
    app_.Destroy();
    server.Stop();
    EXPECT_EQ(ValidationFindings(), "");
}

// Of two suggested profiles the one that uses more of the device is chosen;
// a hand's profile is none while its controller is away, announced each
// time, and its pose is then not tracked.
TEST_F(OpenXrLoader, ProfileChoiceAndAControllerThatDropsOut) {
    // Follows the right hand through three phases: there, away and there again. The loop goes on
    // until it has seen them in that order or 8 s have passed, so it needs no knowledge of when in
    // the scenario the controller leaves.
    StartSim("dropout.json");
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}), XR_SUCCESS);
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::strcpy(setInfo.actionSetName, "test");
    std::strcpy(setInfo.localizedActionSetName, "Test");
    XrActionSet set;
    ASSERT_EQ(app_.xrCreateActionSet(app_.instance, &setInfo, &set), XR_SUCCESS);
    XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
    std::strcpy(info.actionName, "hand");
    std::strcpy(info.localizedActionName, "Hand");
    info.actionType = XR_ACTION_TYPE_POSE_INPUT;
    XrAction pose;
    ASSERT_EQ(app_.xrCreateAction(set, &info, &pose), XR_SUCCESS);
    // Both suggestions bind the same action but to different poses of the hand. The location
    // therefore shows which of the two was taken, in addition to the profile that the runtime
    // names.
    const char* profiles[2][2] = {{"/interaction_profiles/khr/simple_controller", "/user/hand/right/input/grip/pose"},
                                  {"/interaction_profiles/oculus/touch_controller", "/user/hand/right/input/aim/pose"}};
    for (auto& p : profiles) {
        XrActionSuggestedBinding b{pose, app_.Path(p[1])};
        XrInteractionProfileSuggestedBinding s{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
        s.interactionProfile = app_.Path(p[0]);
        s.countSuggestedBindings = 1;
        s.suggestedBindings = &b;
        ASSERT_EQ(app_.xrSuggestInteractionProfileBindings(app_.instance, &s), XR_SUCCESS);
    }
    ASSERT_EQ(app_.CreateHeadlessSession(), XR_SUCCESS);
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = 1;
    attach.actionSets = &set;
    ASSERT_EQ(app_.xrAttachSessionActionSets(app_.session, &attach), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) << StateName(app_.state);
    XrSpace local = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    XrActionSpaceCreateInfo spaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    // The action declares no subaction paths, so none is given here. The space follows the one
    // hand the action is bound on, the right.
    spaceInfo.action = pose;
    spaceInfo.poseInActionSpace.orientation.w = 1;
    XrSpace hand;
    ASSERT_EQ(app_.xrCreateActionSpace(app_.session, &spaceInfo, &hand), XR_SUCCESS);
    XrActiveActionSet active{set, XR_NULL_PATH};
    XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
    sync.countActiveActionSets = 1;
    sync.activeActionSets = &active;
    XrPath right = app_.Path("/user/hand/right"), touch = app_.Path("/interaction_profiles/oculus/touch_controller");
    bool sawTouch = false, sawNone = false, sawBack = false;
    // Holds the number of announcements at the moment the touch profile is first seen, so that the
    // first one, from none to touch, isn't counted among those checked at the end.
    int changesBefore = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // The profile read before and after each location: the device may
    // change between two calls, so a location is judged only where both agree.
    auto currentProfile = [&] {
        // The sync comes first because a hand's profile changes only there; reading without it
        // would return the old answer for ever. Polling then takes the announcement, which keeps
        // `profileChanges` in step with what is read.
        EXPECT_EQ(app_.xrSyncActions(app_.session, &sync), XR_SUCCESS);
        EXPECT_TRUE(app_.PollEvents());
        XrInteractionProfileState profile{XR_TYPE_INTERACTION_PROFILE_STATE};
        EXPECT_EQ(app_.xrGetCurrentInteractionProfile(app_.session, right, &profile), XR_SUCCESS);
        return profile.interactionProfile;
    };
    while (std::chrono::steady_clock::now() < deadline && !sawBack) {
        XrPath before = currentProfile();
        XrSpaceLocation location = Locate(hand, local);
        XrPath after = currentProfile();
        // The controller came or went while the location was being made, so it may belong to
        // either state. The turn is dropped and the next one judges the new state.
        if (before != after) continue;
        if (after == touch) {
            EXPECT_EQ(location.locationFlags, kAllValid);
            // The aim pose of the touch binding: 5 cm ahead of the grip.
            EXPECT_NEAR(location.pose.position.z, -0.45, 1e-4);
            // The order of these three steps matters. Touch counts as "back" only if none was seen
            // before it, and the starting count is taken only while `sawTouch` is still false, so
            // it must be read before the flag is set.
            if (sawNone) sawBack = true;
            if (!sawTouch) changesBefore = app_.profileChanges;
            sawTouch = true;
        } else {
            // Anything other than touch must be no profile at all. This also rules out that the
            // runtime falls back to the simple controller, the other suggestion, when the
            // controller drops out or returns.
            EXPECT_EQ(after, XrPath(XR_NULL_PATH));
            EXPECT_EQ(location.locationFlags, 0u);
            // Having no profile counts as "away" only after the controller was seen. At the start
            // it may simply not have been found yet.
            if (sawTouch) sawNone = true;
        }
    }
    EXPECT_TRUE(sawTouch);
    EXPECT_TRUE(sawNone);
    EXPECT_TRUE(sawBack);
    // Away and back: two more announcements.
    EXPECT_GE(app_.profileChanges - changesBefore, 2);
    app_.Destroy();
    EXPECT_EQ(ValidationFindings(), "");
}

// XR_EXT_conformance_automation is offered only with
// KORRIN_OPENXR_AUTOMATION=1, and its functions are reachable only in an
// instance that enabled it. What the application sets is what the actions
// read, per hand and input, in place of the device; a hand set inactive is
// disconnected and comes back with nothing set, reading zero.
TEST_F(OpenXrLoader, AutomationOverridesTheDeviceOnlyWhenOffered) {
    StartSim();
    const char* automation = XR_EXT_CONFORMANCE_AUTOMATION_EXTENSION_NAME;
    // Asks twice, as usual in OpenXR: once with no room to learn the count, then with a vector of
    // that size. Each element needs its structure type set beforehand. No instance is needed, so
    // this works before the first one is created.
    auto offered = [&] {
        uint32_t count = 0;
        EXPECT_EQ(app_.xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr), XR_SUCCESS);
        std::vector<XrExtensionProperties> props(count, {XR_TYPE_EXTENSION_PROPERTIES});
        EXPECT_EQ(app_.xrEnumerateInstanceExtensionProperties(nullptr, count, &count, props.data()), XR_SUCCESS);
        for (const auto& p : props)
            if (std::strcmp(p.extensionName, automation) == 0) return true;
        return false;
    };
    // (That its functions stay out of other instances shows without the
    // loader, which answers for the functions it knows: negotiate_test.cpp.)
    UnsetEnvironment("KORRIN_OPENXR_AUTOMATION");
    // The answer changes from false to true within one process, so the variable has to be read at
    // each enumeration and not just once when the runtime is loaded.
    EXPECT_FALSE(offered());
    EXPECT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME, automation}), XR_ERROR_EXTENSION_NOT_PRESENT);

    SetEnvironment("KORRIN_OPENXR_AUTOMATION", "1");
    EXPECT_TRUE(offered());
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME, automation}), XR_SUCCESS);
    // Removed again right after the instance is made. The functions looked up below must still
    // work, so what counts is what was offered when the instance was created.
    UnsetEnvironment("KORRIN_OPENXR_AUTOMATION");
    auto lookUp = [&](const char* name) {
        PFN_xrVoidFunction fn = nullptr;
        EXPECT_EQ(app_.getInstanceProcAddr(app_.instance, name, &fn), XR_SUCCESS) << name;
        return fn;
    };
    auto setActive = reinterpret_cast<PFN_xrSetInputDeviceActiveEXT>(lookUp("xrSetInputDeviceActiveEXT"));
    auto setBool = reinterpret_cast<PFN_xrSetInputDeviceStateBoolEXT>(lookUp("xrSetInputDeviceStateBoolEXT"));
    auto setFloat = reinterpret_cast<PFN_xrSetInputDeviceStateFloatEXT>(lookUp("xrSetInputDeviceStateFloatEXT"));
    auto setVector = reinterpret_cast<PFN_xrSetInputDeviceStateVector2fEXT>(lookUp("xrSetInputDeviceStateVector2fEXT"));
    auto setLocation = reinterpret_cast<PFN_xrSetInputDeviceLocationEXT>(lookUp("xrSetInputDeviceLocationEXT"));
    // The functions are called directly from here on, so a failed look-up has to end the test
    // instead of leading to a call through a null pointer.
    ASSERT_TRUE(setActive && setBool && setFloat && setVector && setLocation);
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);

    XrActionSet set = app_.CreateActionSet("test");
    // Each action on one input of the left touch controller.
    struct Bound {
        // The helpers below pick entries by index: 0 is the menu button, 1 the trigger, 2 the
        // stick, 3 the stick's x and 4 the grip. A new entry must go at the end, or those indices
        // have to follow.
        const char* name;
        XrActionType type;
        const char* path;
        XrAction action = XR_NULL_HANDLE;
    } bound[] = {{"menu", XR_ACTION_TYPE_BOOLEAN_INPUT, "/user/hand/left/input/menu/click"},
                 {"trigger", XR_ACTION_TYPE_FLOAT_INPUT, "/user/hand/left/input/trigger/value"},
                 {"stick", XR_ACTION_TYPE_VECTOR2F_INPUT, "/user/hand/left/input/thumbstick"},
                 {"stick_x", XR_ACTION_TYPE_FLOAT_INPUT, "/user/hand/left/input/thumbstick/x"},
                 {"grip", XR_ACTION_TYPE_POSE_INPUT, "/user/hand/left/input/grip/pose"}};
    std::vector<XrActionSuggestedBinding> bindings;
    // Taken by reference because the new action's handle is written back into the table, where the
    // helpers and the grip's space find it later.
    for (Bound& b : bound) {
        b.action = app_.CreateAction(set, b.name, b.type);
        bindings.push_back({b.action, app_.Path(b.path)});
    }
    const char* touchPath = "/interaction_profiles/oculus/touch_controller";
    XrPath touch = app_.Path(touchPath);
    ASSERT_EQ(app_.Suggest(touchPath, bindings), XR_SUCCESS);
    ASSERT_EQ(app_.CreateHeadlessSession(), XR_SUCCESS);
    ASSERT_EQ(app_.Attach({set}), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) << StateName(app_.state);
    // What the automation functions set doesn't show in the action states straight away. It
    // becomes visible with the next sync, so each change below is followed by one before it is
    // checked.
    auto sync = [&] { return app_.Sync({{set, XR_NULL_PATH}}); };

    // One request is shared by the helpers, and each puts its own action into it. The subaction
    // path stays null because these actions were made without any.
    XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
    auto menu = [&] {
        get.action = bound[0].action;
        XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
        EXPECT_EQ(app_.xrGetActionStateBoolean(app_.session, &get, &state), XR_SUCCESS);
        return state;
    };
    auto floatOf = [&](int i) {
        get.action = bound[i].action;
        XrActionStateFloat state{XR_TYPE_ACTION_STATE_FLOAT};
        EXPECT_EQ(app_.xrGetActionStateFloat(app_.session, &get, &state), XR_SUCCESS);
        return state;
    };
    auto stick = [&] {
        get.action = bound[2].action;
        XrActionStateVector2f state{XR_TYPE_ACTION_STATE_VECTOR2F};
        EXPECT_EQ(app_.xrGetActionStateVector2f(app_.session, &get, &state), XR_SUCCESS);
        return state;
    };
    XrPath left = app_.Path("/user/hand/left");
    auto currentProfile = [&] {
        XrInteractionProfileState profile{XR_TYPE_INTERACTION_PROFILE_STATE};
        EXPECT_EQ(app_.xrGetCurrentInteractionProfile(app_.session, left, &profile), XR_SUCCESS);
        return profile.interactionProfile;
    };

    // The device: nothing presses the menu button in still.json.
    ASSERT_EQ(sync(), XR_SUCCESS);
    // Active but not pressed is the starting point: it shows that the device is connected, and
    // that the press read further down comes from the automation call and not from the scenario.
    EXPECT_TRUE(menu().isActive);
    EXPECT_FALSE(menu().currentState);
    EXPECT_EQ(setBool(app_.session, left, app_.Path("/user/hand/left/input/menu/click"), XR_TRUE), XR_SUCCESS);
    EXPECT_EQ(setFloat(app_.session, left, app_.Path("/user/hand/left/input/trigger/value"), 0.25f), XR_SUCCESS);
    EXPECT_EQ(setVector(app_.session, left, app_.Path("/user/hand/left/input/thumbstick"), {0.5f, -0.75f}), XR_SUCCESS);
    ASSERT_EQ(sync(), XR_SUCCESS);
    EXPECT_TRUE(menu().currentState);
    EXPECT_FLOAT_EQ(floatOf(1).currentState, 0.25f);
    EXPECT_FLOAT_EQ(stick().currentState.x, 0.5f);
    EXPECT_FLOAT_EQ(stick().currentState.y, -0.75f);
    EXPECT_FLOAT_EQ(floatOf(3).currentState, 0.5f);  // the x of the stick set as a vector

    // What cannot be driven: the gamepad, an input no profile has, a hand
    // the profile lacks.
    EXPECT_EQ(setBool(app_.session, app_.Path("/user/gamepad"), app_.Path("/user/gamepad/input/a/click"), XR_TRUE),
              XR_ERROR_PATH_UNSUPPORTED);
    EXPECT_EQ(setBool(app_.session, left, app_.Path("/user/hand/left/input/nothing/click"), XR_TRUE),
              XR_ERROR_PATH_UNSUPPORTED);
    EXPECT_EQ(setActive(app_.session, touch, app_.Path("/user/head"), XR_TRUE), XR_ERROR_PATH_UNSUPPORTED);
    // A location: of a pose only, and a pose that is one.
    XrSpace local = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    const XrPosef ahead{{0, 0, 0, 1}, {0, 0, -1}}, notUnit{{0, 0, 0, 2}, {0, 0, 0}};
    XrPath grip = app_.Path("/user/hand/left/input/grip/pose");
    EXPECT_EQ(setLocation(app_.session, left, grip, local, ahead), XR_SUCCESS);
    // Its quaternion has length 2 and so is no rotation. It is tried after the good location on
    // purpose of order: further down the grip must still be at z -1, so a refused call leaves the
    // earlier setting in force.
    EXPECT_EQ(setLocation(app_.session, left, grip, local, notUnit), XR_ERROR_POSE_INVALID);
    // The grip's action space is where the location put it, not where the
    // device has the controller.
    XrActionSpaceCreateInfo gripSpaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    gripSpaceInfo.action = bound[4].action;
    gripSpaceInfo.poseInActionSpace.orientation.w = 1;
    XrSpace gripSpace = XR_NULL_HANDLE;
    ASSERT_EQ(app_.xrCreateActionSpace(app_.session, &gripSpaceInfo, &gripSpace), XR_SUCCESS);
    ASSERT_EQ(sync(), XR_SUCCESS);
    XrSpaceLocation placed = Locate(gripSpace, local);
    EXPECT_EQ(placed.locationFlags, kAllValid);
    // In the scenario the left controller is at x -0.2 and z -0.4, well away from the x of 0 and z
    // of -1 checked here, so the two sources can't be mistaken for each other.
    EXPECT_NEAR(placed.pose.position.z, -1, 1e-4);
    EXPECT_NEAR(placed.pose.position.x, 0, 1e-4);
    EXPECT_EQ(setLocation(app_.session, left, app_.Path("/user/hand/left/input/menu/click"), local, ahead),
              XR_ERROR_PATH_UNSUPPORTED);

    // Inactive: the hand is disconnected; active again: nothing set, zero.
    ASSERT_EQ(setActive(app_.session, touch, left, XR_FALSE), XR_SUCCESS);
    ASSERT_EQ(sync(), XR_SUCCESS);
    EXPECT_FALSE(menu().isActive);
    EXPECT_EQ(currentProfile(), XrPath(XR_NULL_PATH));
    // Bringing the hand back must not bring back the earlier values: the menu button was set to
    // pressed and the trigger to 0.25, and both have to read as released and 0 while being active.
    ASSERT_EQ(setActive(app_.session, touch, left, XR_TRUE), XR_SUCCESS);
    ASSERT_EQ(sync(), XR_SUCCESS);
    EXPECT_EQ(currentProfile(), touch);
    EXPECT_TRUE(menu().isActive);
    EXPECT_FALSE(menu().currentState);
    EXPECT_TRUE(floatOf(1).isActive);
    EXPECT_EQ(floatOf(1).currentState, 0.0f);
    app_.Destroy();
    EXPECT_EQ(ValidationFindings(), "");
}

// xrSyncActions' rules: an input bound in several active sets goes only to
// the sets of the highest priority active on that hand; a subaction path
// none of the set's actions declared is refused; an action space without a
// subaction path keeps the hand it followed first, also while that hand is
// away and the other one there, and outlives its action. (Automation takes
// a controller away.)
TEST_F(OpenXrLoader, SyncPrioritiesSubactionPathsAndTheHandASpaceKeeps) {
    // Works with three action sets on the simple controller and changes which of them are active
    // from sync to sync. Sets, actions and bindings have to be complete before the session
    // attaches them, so all are made up front, including a set with no actions that serves only
    // for the refused path.
    StartSim();
    SetEnvironment("KORRIN_OPENXR_AUTOMATION", "1");
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME, XR_EXT_CONFORMANCE_AUTOMATION_EXTENSION_NAME}),
              XR_SUCCESS);
    UnsetEnvironment("KORRIN_OPENXR_AUTOMATION");
    PFN_xrSetInputDeviceActiveEXT setActive = nullptr;
    ASSERT_EQ(app_.getInstanceProcAddr(app_.instance, "xrSetInputDeviceActiveEXT",
                                       reinterpret_cast<PFN_xrVoidFunction*>(&setActive)),
              XR_SUCCESS);
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    XrPath left = app_.Path("/user/hand/left"), right = app_.Path("/user/hand/right");
    // The second argument is the priority: 2 goes before 1. It matters only where both sets are
    // active on the same hand and want the same input.
    XrActionSet high = app_.CreateActionSet("high", 2), low = app_.CreateActionSet("low", 1),
                empty = app_.CreateActionSet("empty");
    // This action and the next share the name "select". That is allowed because action names need
    // to be unique only within their set.
    XrAction highSelect = app_.CreateAction(high, "select", XR_ACTION_TYPE_BOOLEAN_INPUT, {left, right});
    XrAction lowSelect = app_.CreateAction(low, "select", XR_ACTION_TYPE_BOOLEAN_INPUT, {left, right});
    // Declared for both hands but bound on the left only, to two inputs. This lets the test see
    // that a higher set takes away single inputs and not whole actions.
    XrAction lowSelectOrMenu = app_.CreateAction(low, "select_or_menu", XR_ACTION_TYPE_BOOLEAN_INPUT, {left, right});
    XrAction pose = app_.CreateAction(low, "pose", XR_ACTION_TYPE_POSE_INPUT, {left, right});
    const char* simple = "/interaction_profiles/khr/simple_controller";
    ASSERT_EQ(app_.Suggest(simple, {{highSelect, app_.Path("/user/hand/left/input/select/click")},
                                    {highSelect, app_.Path("/user/hand/right/input/select/click")},
                                    {lowSelect, app_.Path("/user/hand/left/input/select/click")},
                                    {lowSelect, app_.Path("/user/hand/right/input/select/click")},
                                    {lowSelectOrMenu, app_.Path("/user/hand/left/input/select/click")},
                                    {lowSelectOrMenu, app_.Path("/user/hand/left/input/menu/click")},
                                    {pose, app_.Path("/user/hand/left/input/grip/pose")},
                                    {pose, app_.Path("/user/hand/right/input/grip/pose")}}),
              XR_SUCCESS);
    ASSERT_EQ(app_.CreateHeadlessSession(), XR_SUCCESS);
    // All three are attached in one call, since a session accepts only one. Which of them take
    // part is decided later, at each sync.
    ASSERT_EQ(app_.Attach({high, low, empty}), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) << StateName(app_.state);
    // With a null path the action counts as active if it is so on either hand; with a hand's path
    // only that hand is looked at.
    auto isActive = [&](XrAction action, XrPath subactionPath) {
        XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
        get.action = action;
        get.subactionPath = subactionPath;
        XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
        EXPECT_EQ(app_.xrGetActionStateBoolean(app_.session, &get, &state), XR_SUCCESS);
        return state.isActive == XR_TRUE;
    };

    // Both sets on both hands: the high set takes select; the menu button
    // keeps the low action that also has it.
    ASSERT_EQ(app_.Sync({{high, XR_NULL_PATH}, {low, XR_NULL_PATH}}), XR_SUCCESS);
    EXPECT_TRUE(isActive(highSelect, XR_NULL_PATH));
    EXPECT_FALSE(isActive(lowSelect, XR_NULL_PATH));
    EXPECT_TRUE(isActive(lowSelectOrMenu, left));
    // The high set on the right hand only: the left's select is the low set's.
    ASSERT_EQ(app_.Sync({{high, right}, {low, XR_NULL_PATH}}), XR_SUCCESS);
    EXPECT_TRUE(isActive(lowSelect, left));
    EXPECT_FALSE(isActive(lowSelect, right));
    // The set has no actions, so none of them can have declared the left hand, and naming it is an
    // error. It would not be enough that the hand itself exists.
    EXPECT_EQ(app_.Sync({{empty, left}}), XR_ERROR_PATH_UNSUPPORTED);

    XrActionSpaceCreateInfo spaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    spaceInfo.action = pose;
    spaceInfo.poseInActionSpace.orientation.w = 1;
    XrSpace hand;
    // No subaction path is given although the action is bound on both hands, so it is left to the
    // runtime which hand the space follows. The steps below pin down that choice.
    ASSERT_EQ(app_.xrCreateActionSpace(app_.session, &spaceInfo, &hand), XR_SUCCESS);
    XrSpace local = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    // still.json: controller 0 (left) at x -0.2, controller 1 at 0.25.
    ASSERT_EQ(app_.Sync({{low, XR_NULL_PATH}}), XR_SUCCESS);
    XrSpaceLocation location = Locate(hand, local);
    EXPECT_EQ(location.locationFlags, kAllValid);
    // Both controllers are there, so this shows that the left one is taken first. From here on the
    // space belongs to the left hand.
    EXPECT_NEAR(location.pose.position.x, -0.2, 1e-4);
    ASSERT_EQ(setActive(app_.session, app_.Path(simple), left, XR_FALSE), XR_SUCCESS);
    ASSERT_EQ(app_.Sync({{low, XR_NULL_PATH}}), XR_SUCCESS);
    EXPECT_TRUE(isActive(lowSelect, right));
    // The right hand is active at this moment, as the line before confirms. A space that simply
    // followed any controller present would now jump to x 0.25; having no pose at all shows that
    // it waits for its own hand.
    EXPECT_EQ(Locate(hand, local).locationFlags, 0u);
    ASSERT_EQ(setActive(app_.session, app_.Path(simple), left, XR_TRUE), XR_SUCCESS);
    ASSERT_EQ(app_.Sync({{low, XR_NULL_PATH}}), XR_SUCCESS);
    EXPECT_NEAR(Locate(hand, local).pose.position.x, -0.2, 1e-4);
    // Only the handle of the action is given up. The sync after it gives the runtime a chance to
    // drop what it kept for the action, and the space must still be located after that.
    ASSERT_EQ(app_.xrDestroyAction(pose), XR_SUCCESS);
    ASSERT_EQ(app_.Sync({{low, XR_NULL_PATH}}), XR_SUCCESS);
    EXPECT_EQ(Locate(hand, local).locationFlags, kAllValid);
    app_.Destroy();
    EXPECT_EQ(ValidationFindings(), "");
}

// Poses at the time asked for, with motions whose velocities are known
// (straight.json): controller 0 slides along +x at 0.5 m/s, controller 1
// holds still, the headset turns left at 45 degrees a second. Located
// ahead of now, each moves by its velocity; XrSpaceVelocity carries that
// velocity, flagged valid, zero for the still one; a time a second ahead
// gets the pose at the runtime's bound, the same as two seconds ahead.
namespace {

constexpr double kSlide = 0.5;                      // m/s, controller 0 along +x
// An eighth of a full turn per second, about 0.785 rad/s. Velocities and rotations are handled in
// radians here, as in XrSpaceVelocity.
constexpr double kTurn = 2 * 3.14159265358979 / 8;  // rad/s, the headset about +y

krnpose::Vec3 Minus(const krnpose::Vec3& a, const krnpose::Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
krnpose::Vec3 Scaled(const krnpose::Vec3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
double Length(const krnpose::Vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
krnpose::Vec3 V(const XrVector3f& v) { return {v.x, v.y, v.z}; }

// The way from the first position to the second, in metres and in the space both poses are given
// in. Divided by the time between them it can be compared with a velocity.
krnpose::Vec3 Moved(const XrPosef& from, const XrPosef& to) { return Minus(V(to.position), V(from.position)); }

// The rotation (axis times angle, radians, in LOCAL) that turns `from` into `to`.
krnpose::Vec3 Turned(const XrPosef& from, const XrPosef& to) {
    auto q = [](const XrQuaternionf& o) { return krnpose::Quat{o.w, o.x, o.y, o.z}; };
    // The order of the factors matters: with the inverse of `from` on the right, the axis comes
    // out in LOCAL, the space in which the known velocities are given. The other way round it
    // would be in the device's own axes.
    krnpose::Quat d = krnpose::Multiply(q(to.orientation), krnpose::Conjugate(q(from.orientation)));
    // q and -q are the same rotation, but one describes it the long way round. Choosing w >= 0
    // gives the short way, so the angle is at most half a turn.
    if (d.w < 0) d = {-d.w, -d.x, -d.y, -d.z};
    double s = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // Two equal orientations have no axis, and dividing by the sine below would divide by zero.
    // They count as no rotation.
    if (s < 1e-12) return {0, 0, 0};
    // `s` is the sine and `d.w` the cosine of half the angle. For 20 ms at 45 degrees a second the
    // half angle is about 0.00785 rad and the result 0.0157. atan2 stays exact for such small
    // angles, where an arc cosine would lose digits.
    double angle = 2 * std::atan2(s, d.w);
    return {d.x / s * angle, d.y / s * angle, d.z / s * angle};
}

// Asks for equal bytes, not for nearness: the seven floats must have come from the same
// computation on the same input. This is how the tests notice that a new pose arrived between two
// calls.
bool SamePose(const XrPosef& a, const XrPosef& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Takes a copy because nth_element reorders the values. For 7 of them it returns the one at index
// 3 in order, the middle; for an even number it would be the upper of the two in the middle. The
// vector must not be empty.
double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

}  // namespace

// First waits until the runtime reports velocities, then measures motion over a short step ahead,
// then checks where far requests are held. Both measuring parts locate a device several times at
// the same moment and drop the round if the answers differ, because then a new pose came in
// between.
TEST_F(OpenXrLoader, PosesAheadMoveWithKnownVelocitiesUpToTheBound) {
    StartSim("straight.json");
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME, "XR_KHR_convert_timespec_time"}), XR_SUCCESS);
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    auto fromTimespec = XrFunction<PFN_xrConvertTimespecTimeToTimeKHR>(app_, "xrConvertTimespecTimeToTimeKHR");
    ASSERT_NE(fromTimespec, nullptr);
    // Uses the runtime's own conversion, so the time asked for is on the same clock as the
    // runtime's poses without assuming how the two relate.
    auto now = [&] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        XrTime time = 0;
        EXPECT_EQ(fromTimespec(app_.instance, &ts, &time), XR_SUCCESS);
        return time;
    };
    XrPath left = app_.Path("/user/hand/left"), right = app_.Path("/user/hand/right");
    XrActionSet set = app_.CreateActionSet("test");
    XrAction grip = app_.CreateAction(set, "grip", XR_ACTION_TYPE_POSE_INPUT, {left, right});
    ASSERT_EQ(app_.Suggest("/interaction_profiles/khr/simple_controller",
                           {{grip, app_.Path("/user/hand/left/input/grip/pose")},
                            {grip, app_.Path("/user/hand/right/input/grip/pose")}}),
              XR_SUCCESS);
    ASSERT_EQ(app_.CreateHeadlessSession(), XR_SUCCESS);
    ASSERT_EQ(app_.Attach({set}), XR_SUCCESS);
    ASSERT_TRUE(app_.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) << StateName(app_.state);
    ASSERT_EQ(app_.Sync({{set, XR_NULL_PATH}}), XR_SUCCESS);
    XrSpace local = ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    auto handSpace = [&](XrPath hand) {
        XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
        info.action = grip;
        info.subactionPath = hand;
        info.poseInActionSpace.orientation.w = 1;
        XrSpace space = XR_NULL_HANDLE;
        EXPECT_EQ(app_.xrCreateActionSpace(app_.session, &info, &space), XR_SUCCESS);
        return space;
    };
    // The order is relied on below: index 0 must be the sliding controller, 1 the turning headset
    // and 2 the still controller, since the later checks of the bound address them by number.
    struct Device {
        const char* what;
        XrSpace space;
        krnpose::Vec3 linear, angular;  // the known velocities, in LOCAL
    } devices[] = {{"controller 0, sliding", handSpace(left), {kSlide, 0, 0}, {0, 0, 0}},
                   {"headset, turning", ReferenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW), {0, 0, 0}, {0, kTurn, 0}},
                   {"controller 1, still", handSpace(right), {0, 0, 0}, {0, 0, 0}}};
    struct Located {
        XrSpaceLocation location;
        XrSpaceVelocity velocity;
    };
    auto locate = [&](const Device& d, XrTime time) {
        Located l{{XR_TYPE_SPACE_LOCATION}, {XR_TYPE_SPACE_VELOCITY}};
        // Chaining the velocity structure is what makes the runtime fill it in during the same
        // call, so that pose and velocity come from the same request.
        l.location.next = &l.velocity;
        EXPECT_EQ(app_.xrLocateSpace(d.space, local, time, &l.location), XR_SUCCESS);
        // `l` is returned and copied, and the pointer would go on pointing at the velocity of this
        // finished call instead of at the copy's own. Clearing it keeps a later user from
        // following it.
        l.location.next = nullptr;
        return l;
    };
    // How far a measured velocity may be from the known one: a motion's
    // estimate rests on stamps that a loaded machine makes late, so a
    // quarter of it; where the device doesn't move or turn, nothing but
    // float rounding.
    auto tolerance = [](const krnpose::Vec3& known) { return Length(known) > 0 ? 0.25 * Length(known) : 1e-3; };

    // Until the runtime has poses enough for a velocity.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Half of each known velocity is enough to go on, 0.25 m/s and about 0.39 rad/s. Waiting for
    // the exact values would take over the job of the measurements. A fresh time is used in each
    // turn, so that new poses can have an effect.
    for (;;) {
        XrTime t = now();
        if (Length(V(locate(devices[0], t).velocity.linearVelocity)) > kSlide / 2 &&
            Length(V(locate(devices[1], t).velocity.angularVelocity)) > kTurn / 2)
            break;
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << "no velocity came in 10 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Measurements, each of the three locates of a device at one time `t`
    // and 20 ms after: now, ahead, and now again. A pose that arrives
    // between them changes what they are computed from; the two at `t` then
    // differ, and the measurement is taken again. Several, some cycles
    // apart, and their median: a machine that stalls the runtime's thread
    // (or the device's) now and then spoils a few, not the verdict.
    constexpr int kMeasurements = 7;
    // In 20 ms the controller slides 1 cm and the headset turns 0.9 degrees: small against the
    // runtime's bound for looking ahead, but far above float rounding.
    constexpr XrDuration kAhead = 20'000'000;
    std::vector<double> errors[3][4];  // per device: velocity, angular velocity, moved, turned
    int taken = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends with enough good rounds or after 20 s, whichever comes first. Rounds that were
    // dropped cost time but don't count. The pause in each turn spreads the measurements over
    // different poses of the device.
    while (taken < kMeasurements && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        XrTime t = now();
        Located at[3], ahead[3], again[3];
        bool same = true;
        for (int i = 0; i < 3; ++i) {
            at[i] = locate(devices[i], t);
            ahead[i] = locate(devices[i], t + kAhead);
            again[i] = locate(devices[i], t);
            // The comparison is between the first and the third locate, so it covers the one in
            // between: if both ends saw the same poses, the one ahead was computed from them too.
            same = same && SamePose(at[i].location.pose, again[i].location.pose);
        }
        if (!same) continue;
        ++taken;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(devices[i].what);
            EXPECT_EQ(at[i].location.locationFlags, kAllValid);
            // The still controller must have its velocities flagged valid as well: a known
            // velocity of zero is something else than no velocity.
            EXPECT_EQ(at[i].velocity.velocityFlags,
                      XR_SPACE_VELOCITY_LINEAR_VALID_BIT | XR_SPACE_VELOCITY_ANGULAR_VALID_BIT);
            EXPECT_EQ(ahead[i].location.locationFlags, kAllValid);
            const XrPosef &from = at[i].location.pose, &to = ahead[i].location.pose;
            double seconds = kAhead * 1e-9;
            // The length of the difference is taken, not the difference of the speeds, so a wrong
            // direction counts too. 0.45 m/s along +x is off by 0.05, the same speed along -x by
            // 0.95.
            errors[i][0].push_back(Length(Minus(V(at[i].velocity.linearVelocity), devices[i].linear)));
            errors[i][1].push_back(Length(Minus(V(at[i].velocity.angularVelocity), devices[i].angular)));
            // The distance over the 0.02 s gives a velocity again: 1 cm makes 0.5 m/s. This checks
            // the poses themselves, independently of the velocity that the runtime reports beside
            // them.
            errors[i][2].push_back(Length(Minus(Scaled(Moved(from, to), 1 / seconds), devices[i].linear)));
            errors[i][3].push_back(Length(Minus(Scaled(Turned(from, to), 1 / seconds), devices[i].angular)));
        }
    }
    // Has to stop the test when it fails: with no measurement taken the error lists would be
    // empty, and both the median and the largest value below need at least one element.
    ASSERT_EQ(taken, kMeasurements) << "poses kept arriving between two locates";
    const char* kinds[4] = {"linear velocity", "angular velocity", "moved ahead / time", "turned ahead / time"};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(std::string(devices[i].what) + ": " + kinds[k]);
            // The errors were stored in turns, linear at the even indices and angular at the odd
            // ones, so the known velocity is picked in the same way.
            const krnpose::Vec3& known = k % 2 == 0 ? devices[i].linear : devices[i].angular;
            // What doesn't move must not move in any measurement; a motion's
            // estimate is judged by the median.
            if (Length(known) == 0)
                EXPECT_LE(*std::max_element(errors[i][k].begin(), errors[i][k].end()), tolerance(known));
            else
                EXPECT_LE(Median(errors[i][k]), tolerance(known));
        }
    }

    // A second ahead and two seconds ahead: both the pose at the bound,
    // kMaxPrediction past the newest pose. `t` is less than kStillAfter
    // after the newest pose (else nothing would move), so the pose a second
    // ahead is at most kMaxPrediction ahead of the one at `t` in time (the
    // way gone over the velocity the runtime reports). Twice the bound
    // leaves room for a locate of `t` that comes after a newer pose, and is
    // still far short of the second asked for.
    int clamped = 0;
    // A new time limit for this part, so that the time the measurements took isn't taken from it.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clamped < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        XrTime t = now();
        Located at[3], oneAhead[3], twoAhead[3], again[3], oneAheadAgain[3];
        bool same = true;
        for (int i = 0; i < 3; ++i) {
            at[i] = locate(devices[i], t);
            oneAhead[i] = locate(devices[i], t + 1'000'000'000);
            twoAhead[i] = locate(devices[i], t + 2'000'000'000);
            again[i] = locate(devices[i], t);
            // The far pose is read twice as well. A pose that arrives after the second locate at
            // `t` would otherwise go unnoticed and make the comparison of one and two seconds
            // ahead fail for no good reason.
            oneAheadAgain[i] = locate(devices[i], t + 1'000'000'000);
            same = same && SamePose(at[i].location.pose, again[i].location.pose) &&
                   SamePose(oneAhead[i].location.pose, oneAheadAgain[i].location.pose);
        }
        // A stalled device, held still for now, says nothing of the bound.
        double speed = Length(V(at[0].velocity.linearVelocity)), turn = Length(V(at[1].velocity.angularVelocity));
        // Besides being without meaning for the bound, a speed of zero would be divided by below.
        // Such a round is skipped like one in which a pose came in.
        if (!same || speed == 0 || turn == 0) continue;
        ++clamped;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(devices[i].what);
            EXPECT_EQ(oneAhead[i].location.locationFlags, kAllValid);
            // Both requests must give the very same bytes. If the bound weren't applied, the
            // controller would be half a metre further along in the second one.
            EXPECT_TRUE(SamePose(oneAhead[i].location.pose, twoAhead[i].location.pose))
                << "a second and two seconds ahead differ";
        }
        double bound = krnxr::kMaxPrediction * 1e-9, margin = 2 * bound;
        // Distance over speed is the time the pose was carried ahead: 0.05 m at 0.5 m/s, for
        // example, are 0.1 s. Using the reported speed and not the known one keeps errors of the
        // estimate out of this check.
        double slid = Length(Moved(at[0].location.pose, oneAhead[0].location.pose)) / speed;
        // The same for the headset, as angle over turning speed. Even a full second would be only
        // 45 degrees, far from the half turn at which the shortest rotation would become
        // ambiguous.
        double turned = Length(Turned(at[1].location.pose, oneAhead[1].location.pose)) / turn;
        EXPECT_GT(slid, 0);
        EXPECT_LE(slid, margin) << "controller 0 went this many seconds ahead";
        EXPECT_GT(turned, 0);
        EXPECT_LE(turned, margin) << "the headset went this many seconds ahead";
        // With no velocity there is nothing to carry ahead, so even at the bound the pose has to
        // be unchanged to the last bit.
        EXPECT_TRUE(SamePose(at[2].location.pose, oneAhead[2].location.pose)) << "the still controller moved";
    }
    EXPECT_EQ(clamped, 3) << "poses kept arriving between two locates, or the devices stood still";
    app_.Destroy();
    EXPECT_EQ(ValidationFindings(), "");
}

// The layer's findings do reach the file this suite reads.
TEST_F(OpenXrLoader, ValidationFindingsAreSeen) {
    StartSim();
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}), XR_SUCCESS);
    XrSystemGetInfo info{XR_TYPE_SYSTEM_GET_INFO};
    // A number that is no member of the enumeration at all, so it breaks the rules for the call
    // and isn't merely a form factor that this system lacks.
    info.formFactor = static_cast<XrFormFactor>(12345);
    XrSystemId system;
    // Either the layer or the runtime may be the one to refuse the call, so only success is ruled
    // out here and no particular result is expected.
    EXPECT_NE(app_.xrGetSystem(app_.instance, &info, &system), XR_SUCCESS);
    app_.Destroy();
    EXPECT_NE(ValidationFindings(), "");
}

// Wrong handles, structures, paths and call orders, each with its result,
// as the runtime answers them (the loader passes them on; the validation
// layer is off, since it would answer some of them itself).
class OpenXrBadInput : public OpenXrLoader {
protected:
    // Replaces the base class's version without calling it, so `validationFile_` stays empty and
    // the tests of this class must not ask for findings. TearDown is still the inherited one.
    void SetUp() override {
        SetEnvironment("XR_RUNTIME_JSON", KRNXR_MANIFEST);
        UnsetEnvironment("XR_ENABLE_API_LAYERS");
    }
};

// One row of the table below. Not every row is a wrong call: those that expect XR_SUCCESS create
// the handles or bring about the state that later rows need. `call` does its work only when the
// row is run.
struct BadCall {
    const char* what;
    std::function<XrResult()> call;
    XrResult expected;
};

// Runs through a session's life once and makes the wrong calls at the points where they are wrong.
// Helpers come first, then the table, then a loop over it; the names of results and structures are
// checked at the end.
TEST_F(OpenXrBadInput, EachWrongCallGetsItsResult) {
    StartSim();
    ASSERT_EQ(app_.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}), XR_SUCCESS);
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    XrApp& a = app_;
    XrInstance inst = a.instance;
    // The helpers and rows capture these by reference, so they see the values at the time a row
    // runs. When the table is built the handles are still null; the rows "action set", "action",
    // "local space" and "view space" fill them.
    XrActionSet set = XR_NULL_HANDLE;
    XrAction select = XR_NULL_HANDLE;
    XrSpace local = XR_NULL_HANDLE, doomed = XR_NULL_HANDLE;
    // A value the runtime never gave out. It has to be recognised as unknown by looking it up, not
    // by following it as a pointer.
    const XrSession bogusSession = reinterpret_cast<XrSession>(0x1234);
    XrSystemGetInfo badForm{XR_TYPE_SYSTEM_GET_INFO};
    XrSystemId system;
    XrSystemProperties props{XR_TYPE_SYSTEM_PROPERTIES};
    XrPath path;
    uint32_t count;
    XrEventDataBuffer wrongEvent{XR_TYPE_EVENT_DATA_BUFFER};
    // An event buffer must come in with its own type set. Here it claims to be something else,
    // which the runtime has to notice before it writes an event into it.
    wrongEvent.type = XR_TYPE_SPACE_LOCATION;
    // Suggests a single binding of `select`, so each row that uses it is about one path of one
    // profile. It returns the result unchecked, since most of these calls are meant to fail.
    auto suggest = [&](const char* profile, const char* binding) {
        XrActionSuggestedBinding b{select, a.Path(binding)};
        XrInteractionProfileSuggestedBinding s{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
        s.interactionProfile = a.Path(profile);
        s.countSuggestedBindings = 1;
        s.suggestedBindings = &b;
        return a.xrSuggestInteractionProfileBindings(inst, &s);
    };
    // Makes a boolean action without subaction paths, which a later row depends on when it asks
    // for the left hand and is refused. Where only the result matters, `out` is null and the
    // handle goes to a dummy.
    auto action = [&](const char* name, const char* localized, XrAction* out) {
        XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
        std::strcpy(info.actionName, name);
        std::strcpy(info.localizedActionName, localized);
        info.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
        XrAction dummy;
        return a.xrCreateAction(set, &info, out ? out : &dummy);
    };
    // The rotation is a parameter so that a row can pass one that isn't of unit length. For valid
    // calls the caller gives the identity.
    auto referenceSpace = [&](XrReferenceSpaceType type, XrQuaternionf q, XrSpace* out) {
        XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
        info.referenceSpaceType = type;
        info.poseInReferenceSpace.orientation = q;
        XrSpace dummy;
        return a.xrCreateReferenceSpace(a.session, &info, out ? out : &dummy);
    };
    auto getFloat = [&](XrAction act) {
        XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
        get.action = act;
        XrActionStateFloat state{XR_TYPE_ACTION_STATE_FLOAT};
        return a.xrGetActionStateFloat(a.session, &get, &state);
    };
    // The subaction path is passed on as it is, whether it is null, a hand the action doesn't list
    // or an id that was never made, which are three different outcomes in the table.
    auto getBoolean = [&](XrAction act, XrPath subaction) {
        XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
        get.action = act;
        get.subactionPath = subaction;
        XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
        return a.xrGetActionStateBoolean(a.session, &get, &state);
    };
    auto begin = [&] {
        XrSessionBeginInfo info{XR_TYPE_SESSION_BEGIN_INFO};
        info.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
        return a.xrBeginSession(a.session, &info);
    };
    auto beginFrame = [&] {
        XrFrameBeginInfo info{XR_TYPE_FRAME_BEGIN_INFO};
        return a.xrBeginFrame(a.session, &info);
    };
    // Sends no layers. Time and blend mode are parameters because each has a row in which it alone
    // is wrong.
    auto endFrame = [&](XrTime time, XrEnvironmentBlendMode mode) {
        XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
        info.displayTime = time;
        info.environmentBlendMode = mode;
        return a.xrEndFrame(a.session, &info);
    };
    auto waitFrame = [&] {
        XrFrameWaitInfo wait{XR_TYPE_FRAME_WAIT_INFO};
        XrFrameState frame{XR_TYPE_FRAME_STATE};
        return a.xrWaitFrame(a.session, &wait, &frame);
    };
    // Locates against `local`, which a row in the table creates, so it can be used only in rows
    // after that one.
    auto locate = [&](XrSpace s, XrTime t) {
        XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
        return a.xrLocateSpace(s, local, t, &location);
    };
    auto procAddr = [&](const char* name) {
        PFN_xrVoidFunction f;
        return a.getInstanceProcAddr(inst, name, &f);
    };
    const XrQuaternionf identity{0, 0, 0, 1}, notUnit{0, 0, 0, 2};

    // In this order: each row may rely on the ones before it.
    std::vector<BadCall> table = {
        {"unknown function", [&] { return procAddr("xrNoSuchFunctionKHR"); }, XR_ERROR_FUNCTION_UNSUPPORTED},
        {"function of an extension not enabled", [&] { return procAddr("xrConvertTimespecTimeToTimeKHR"); },
         XR_ERROR_FUNCTION_UNSUPPORTED},
        {"form factor out of range",
         [&] {
             badForm.formFactor = XrFormFactor(12345);
             return a.xrGetSystem(inst, &badForm, &system);
         },
         XR_ERROR_FORM_FACTOR_UNSUPPORTED},
        {"handheld form factor",
         [&] {
             // Unlike the number in the row before, this is a real form factor. Both get the same
             // result, as neither is one the runtime supports.
             badForm.formFactor = XR_FORM_FACTOR_HANDHELD_DISPLAY;
             return a.xrGetSystem(inst, &badForm, &system);
         },
         XR_ERROR_FORM_FACTOR_UNSUPPORTED},
        {"wrong system id", [&] { return a.xrGetSystemProperties(inst, 99, &props); }, XR_ERROR_SYSTEM_INVALID},
        {"properties of the wrong type",
         [&] {
             // `props` keeps the wrong type from here on. A later row that wants the properties to
             // be filled in would need a structure of its own.
             props.type = XR_TYPE_VIEW_STATE;
             return a.xrGetSystemProperties(inst, a.system, &props);
         },
         XR_ERROR_VALIDATION_FAILURE},
        {"poll with the wrong structure", [&] { return a.xrPollEvent(inst, &wrongEvent); },
         XR_ERROR_VALIDATION_FAILURE},
        {"path without a leading slash", [&] { return a.xrStringToPath(inst, "user/hand/left", &path); },
         XR_ERROR_PATH_FORMAT_INVALID},
        {"path with a trailing slash", [&] { return a.xrStringToPath(inst, "/user/hand/", &path); },
         XR_ERROR_PATH_FORMAT_INVALID},
        {"path with an empty component", [&] { return a.xrStringToPath(inst, "/user//hand", &path); },
         XR_ERROR_PATH_FORMAT_INVALID},
        {"path with upper case", [&] { return a.xrStringToPath(inst, "/user/Hand", &path); },
         XR_ERROR_PATH_FORMAT_INVALID},
        {"path with a dot-dot component", [&] { return a.xrStringToPath(inst, "/user/../hand", &path); },
         XR_ERROR_PATH_FORMAT_INVALID},
        {"path id never made", [&] { return a.xrPathToString(inst, 987654, 0, &count, nullptr); },
         XR_ERROR_PATH_INVALID},
        {"action set",
         [&] {
             // Creates the set that the action rows after it put their actions in. It therefore
             // has to stay before them.
             XrActionSetCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
             std::strcpy(info.actionSetName, "bad_input");
             std::strcpy(info.localizedActionSetName, "Bad input");
             return a.xrCreateActionSet(inst, &info, &set);
         },
         XR_SUCCESS},
        {"action name with a blank", [&] { return action("bad name", "Bad", nullptr); }, XR_ERROR_PATH_FORMAT_INVALID},
        {"action name with upper case", [&] { return action("Select", "Bad", nullptr); }, XR_ERROR_PATH_FORMAT_INVALID},
        {"empty action name", [&] { return action("", "Bad", nullptr); }, XR_ERROR_NAME_INVALID},
        {"empty localized name", [&] { return action("fine", "", nullptr); }, XR_ERROR_LOCALIZED_NAME_INVALID},
        {"action", [&] { return action("select", "Select", &select); }, XR_SUCCESS},
        {"action name taken", [&] { return action("select", "Other", nullptr); }, XR_ERROR_NAME_DUPLICATED},
        {"localized name taken", [&] { return action("other", "Select", nullptr); },
         XR_ERROR_LOCALIZED_NAME_DUPLICATED},
        {"profile that does not exist",
         [&] { return suggest("/interaction_profiles/korrin/wand", "/user/hand/left/input/select/click"); },
         XR_ERROR_PATH_UNSUPPORTED},
        {"path the simple controller lacks",
         [&] { return suggest("/interaction_profiles/khr/simple_controller", "/user/hand/left/input/trigger/value"); },
         XR_ERROR_PATH_UNSUPPORTED},
        {"x button on the right touch controller",
         [&] { return suggest("/interaction_profiles/oculus/touch_controller", "/user/hand/right/input/x/click"); },
         XR_ERROR_PATH_UNSUPPORTED},
        {"trackpad of a vive controller (the device has none: accepted, unbound)",
         [&] { return suggest("/interaction_profiles/htc/vive_controller", "/user/hand/left/input/trackpad/click"); },
         XR_SUCCESS},
        {"select on the simple controller",
         [&] { return suggest("/interaction_profiles/khr/simple_controller", "/user/hand/left/input/select/click"); },
         XR_SUCCESS},
        {"session on a made-up handle", [&] { return a.xrRequestExitSession(bogusSession); }, XR_ERROR_HANDLE_INVALID},
        {"session", [&] { return a.CreateHeadlessSession(); }, XR_SUCCESS},
        {"second session",
         [&] {
             // Filled in like a session that would be accepted, so that what stands in its way is
             // only the session already there.
             XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
             info.systemId = a.system;
             XrSession second;
             return a.xrCreateSession(inst, &info, &second);
         },
         XR_ERROR_LIMIT_REACHED},
        {"state of an action not attached", [&] { return getBoolean(select, XR_NULL_PATH); },
         XR_ERROR_ACTIONSET_NOT_ATTACHED},
        {"reference space the runtime lacks",
         [&] { return referenceSpace(XrReferenceSpaceType(1000038000), identity, nullptr); },
         XR_ERROR_REFERENCE_SPACE_UNSUPPORTED},
        {"pose that is no rotation", [&] { return referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL, notUnit, nullptr); },
         XR_ERROR_POSE_INVALID},
        {"local space", [&] { return referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL, identity, &local); }, XR_SUCCESS},
        {"view space", [&] { return referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW, identity, &doomed); }, XR_SUCCESS},
        {"locate at time 0", [&] { return locate(doomed, 0); }, XR_ERROR_TIME_INVALID},
        {"destroy a space", [&] { return a.xrDestroySpace(doomed); }, XR_SUCCESS},
        {"locate a destroyed space", [&] { return locate(doomed, 1); }, XR_ERROR_HANDLE_INVALID},
        {"destroy it again", [&] { return a.xrDestroySpace(doomed); }, XR_ERROR_HANDLE_INVALID},
        {"exit before the session runs", [&] { return a.xrRequestExitSession(a.session); },
         XR_ERROR_SESSION_NOT_RUNNING},
        {"wait for a frame before the session runs", [&] { return waitFrame(); }, XR_ERROR_SESSION_NOT_RUNNING},
        {"attach",
         [&] {
             // From here on the set is closed. The rows for a late action and a late suggestion
             // come after this one for that reason, while those that create and suggest come
             // before it.
             XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
             attach.countActionSets = 1;
             attach.actionSets = &set;
             return a.xrAttachSessionActionSets(a.session, &attach);
         },
         XR_SUCCESS},
        {"attach again",
         [&] {
             // The same set once more. The refusal is about attaching a second time and not about
             // which set it is.
             XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
             attach.countActionSets = 1;
             attach.actionSets = &set;
             return a.xrAttachSessionActionSets(a.session, &attach);
         },
         XR_ERROR_ACTIONSETS_ALREADY_ATTACHED},
        {"action in an attached set", [&] { return action("late", "Late", nullptr); },
         XR_ERROR_ACTIONSETS_ALREADY_ATTACHED},
        {"suggest after attaching",
         [&] { return suggest("/interaction_profiles/khr/simple_controller", "/user/hand/right/input/select/click"); },
         XR_ERROR_ACTIONSETS_ALREADY_ATTACHED},
        {"float state of a boolean action", [&] { return getFloat(select); }, XR_ERROR_ACTION_TYPE_MISMATCH},
        {"subaction path the action does not list", [&] { return getBoolean(select, a.Path("/user/hand/left")); },
         XR_ERROR_PATH_UNSUPPORTED},
        {"subaction path never made", [&] { return getBoolean(select, 987654); }, XR_ERROR_PATH_INVALID},
        {"the session begins at READY", [&] { return a.PollEvents() ? XR_SUCCESS : XR_ERROR_RUNTIME_FAILURE; },
         XR_SUCCESS},
        {"begin with a view configuration the system lacks",
         [&] {
             // The session is already running at this point, as the next row shows. That the
             // answer is about the view configuration and not about the running session means that
             // the configuration is checked first.
             XrSessionBeginInfo info{XR_TYPE_SESSION_BEGIN_INFO};
             info.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO;
             return a.xrBeginSession(a.session, &info);
         },
         XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED},
        {"begin while running", [&] { return begin(); }, XR_ERROR_SESSION_RUNNING},
        {"begin a frame before waiting", [&] { return beginFrame(); }, XR_ERROR_CALL_ORDER_INVALID},
        {"end a frame never begun", [&] { return endFrame(1, XR_ENVIRONMENT_BLEND_MODE_OPAQUE); },
         XR_ERROR_CALL_ORDER_INVALID},
        {"wait", [&] { return waitFrame(); }, XR_SUCCESS},
        {"begin", [&] { return beginFrame(); }, XR_SUCCESS},
        {"end at time 0", [&] { return endFrame(0, XR_ENVIRONMENT_BLEND_MODE_OPAQUE); }, XR_ERROR_TIME_INVALID},
        {"end with an additive blend", [&] { return endFrame(1, XR_ENVIRONMENT_BLEND_MODE_ADDITIVE); },
         XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED},
        {"end with a projection layer of no views, as a frame loop without graphics submits",
         [&] {
             // The frame begun above is still open here: the two refused ends, at time 0 and with
             // an additive blend, must not have closed it. This row closes it, so the next wait
             // and begin start a new frame. Its layer names a space but has a view count of zero.
             XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
             projection.space = local;
             const XrCompositionLayerBaseHeader* layers[] = {
                 reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection)};
             XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
             info.displayTime = 1;
             info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
             info.layerCount = 1;
             info.layers = layers;
             return a.xrEndFrame(a.session, &info);
         },
         XR_SUCCESS},
        {"wait again", [&] { return waitFrame(); }, XR_SUCCESS},
        {"begin again", [&] { return beginFrame(); }, XR_SUCCESS},
        {"end", [&] { return endFrame(1, XR_ENVIRONMENT_BLEND_MODE_OPAQUE); }, XR_SUCCESS},
        {"end the session while it runs", [&] { return a.xrEndSession(a.session); }, XR_ERROR_SESSION_NOT_STOPPING},
        {"swapchain in a headless session",
         [&] {
             // The sizes and counts are filled in with plain values so that they give no cause for
             // a refusal. The session has no graphics binding, and the answer is that the format
             // isn't supported.
             XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
             info.width = info.height = 16;
             info.arraySize = info.mipCount = info.faceCount = info.sampleCount = 1;
             info.format = 37;
             XrSwapchain swapchain;
             return a.xrCreateSwapchain(a.session, &info, &swapchain);
         },
         XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED},
    };
    // The rows go on after a failure. As later rows build on earlier ones, one failed set-up row
    // can bring further failures with it, so the first one reported is the one to look at.
    for (const BadCall& row : table) {
        XrResult got = row.call();
        EXPECT_EQ(got, row.expected) << row.what << ": got " << a.ResultName(got) << ", expected "
                                     << a.ResultName(row.expected);
    }
    // The names of results and structures, known or not.
    char text[XR_MAX_RESULT_STRING_SIZE];
    ASSERT_EQ(a.xrResultToString(inst, XR_ERROR_PATH_UNSUPPORTED, text), XR_SUCCESS);
    EXPECT_STREQ(text, "XR_ERROR_PATH_UNSUPPORTED");
    // For a value without a name the sign decides the wording: negative results are failures,
    // positive ones successes. The number is appended with its sign, so -999 ends in "_-999" and
    // 77 in "_77".
    ASSERT_EQ(a.xrResultToString(inst, XrResult(-999), text), XR_SUCCESS);
    EXPECT_STREQ(text, "XR_UNKNOWN_FAILURE_-999");
    ASSERT_EQ(a.xrResultToString(inst, XrResult(77), text), XR_SUCCESS);
    EXPECT_STREQ(text, "XR_UNKNOWN_SUCCESS_77");
    char type[XR_MAX_STRUCTURE_NAME_SIZE];
    ASSERT_EQ(a.xrStructureTypeToString(inst, XR_TYPE_SPACE_LOCATION, type), XR_SUCCESS);
    EXPECT_STREQ(type, "XR_TYPE_SPACE_LOCATION");
    // Structure types have no notion of failure, so an unknown one gets a single form of name with
    // its number at the end. The call itself still succeeds, as it does for results.
    ASSERT_EQ(a.xrStructureTypeToString(inst, XrStructureType(424242), type), XR_SUCCESS);
    EXPECT_STREQ(type, "XR_UNKNOWN_STRUCTURE_TYPE_424242");
}

// Without XR_MND_headless a session needs a graphics binding.
TEST_F(OpenXrBadInput, SessionWithoutGraphicsNeedsTheHeadlessExtension) {
    StartSim();
    ASSERT_EQ(app_.CreateInstance({}), XR_SUCCESS);
    ASSERT_EQ(app_.WaitForSystem(10000), XR_SUCCESS);
    // The system was found, so the device isn't what is missing. The same call succeeds in the
    // other tests, which enable the extension; here the missing graphics binding is an error.
    EXPECT_EQ(app_.CreateHeadlessSession(), XR_ERROR_GRAPHICS_DEVICE_INVALID);
}

}  // namespace
}  // namespace krntest
