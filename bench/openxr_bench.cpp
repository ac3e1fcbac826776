// The OpenXR runtime's cost per call against the library queries each call
// makes (figure 8): xrLocateSpace (VIEW in LOCAL, at the frame's predicted
// display time, the headset moving) against the pose query and the three
// connected queries the same answer costs from the library (the runtime's
// sampler thread makes them once a millisecond, not per call), and
// xrSyncActions (one boolean action bound on both hands) against the
// connected and button queries and the event poll it makes. Both sides run in one process against one
// in-process device server, their batches taking turns. The runtime is
// loaded and negotiated with as the loader does (the loader itself is not
// in the measurement, and Debian has none for Windows).
//   krn_openxr_bench [--quick | --smoke]
#include "Korrin_Simulator.h"
#include "device_server.h"
#include "harness.h"
#include "option_names.h"
#include "runtime_module.h"
#include "xr_driver.h"
#include "xr_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using bench::Now;
using bench::Row;
using bench::Samples;

// Which build this is, from the build system: "windows" runs under Wine here.
bool UnderWine() { return std::string(KRN_BENCH_BUILD) == "windows"; }

// Setup fills these globals before the first Compare, because the timed functions take no
// arguments and reach the session only through them. After that they stay unchanged, so each batch
// repeats the same work.
krntest::XrApp* g_app = nullptr;
XrSpace g_view = XR_NULL_HANDLE, g_local = XR_NULL_HANDLE;
XrActionSet g_set = XR_NULL_HANDLE;
// The time of the one frame Setup runs. Locate passes it on every call, so no frame loop runs
// inside the measurement.
XrTime g_time = 0;

// Each batch of locates is at the predicted display time of a new frame,
// as an application locates after xrWaitFrame: ahead of the newest pose,
// so that the pose is predicted.
void NextFrame() { g_time = g_app->Frame(); }

// The result is dropped, since Setup has already made this same call once and checked it. The
// output struct is rebuilt per call because OpenXR requires its type field to be set on entry.
void Locate() {
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    g_app->xrLocateSpace(g_view, g_local, g_time, &location);
}

void LocateBaseline() {
    PoseRecord poses[3];
    KRN_GetSyncPose_S(0, poses, 3);
    for (int device = 1; device <= 3; ++device) KRN_IsDeviceConnected_S(device);
}

// XR_NULL_PATH as the subaction path leaves the sync unrestricted, so one call covers the bindings
// of both hands. Both structs live on the stack, which suffices because the pointer is needed only
// during the call.
void Sync() {
    XrActiveActionSet active{g_set, XR_NULL_PATH};
    XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
    sync.countActiveActionSets = 1;
    sync.activeActionSets = &active;
    g_app->xrSyncActions(g_app->session, &sync);
}

// One poll, two plus two connected queries and two button queries. The label main passes to
// Compare states these counts, so change both together.
void SyncBaseline() {
    EventRecord event;
    KRN_PollEventQueue_S(&event);
    for (int device = 2; device <= 3; ++device) KRN_IsDeviceConnected_S(device);  // the current profiles
    for (int device = 2; device <= 3; ++device) {
        KRN_IsDeviceConnected_S(device);
        KRN_GetInputButtonState_S(device, 17);
    }
}

// Loop and indirect call cost the same on both sides. The cast comes before the division to keep
// the fraction: 123456 over 1000 calls gives 123.456, not 123.
double TimeBatch(void (*call)(), int batch) {
    std::uint64_t begin = Now();
    for (int i = 0; i < batch; ++i) call();
    return static_cast<double>(Now() - begin) / batch;
}

std::string Ns(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ns", ns);
    return text;
}

// `prepare` (if any) runs before each batch of `call`, outside the timing.
// The goal is the most the call may cost against its baseline.
void Compare(const char* name, const char* baselineName, void (*call)(), void (*baseline)(), void (*prepare)(),
             double goal, int rounds, int repeats) {
    constexpr int kBatch = 1000;
    Samples ratios, library, base;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        for (int warm = 0; warm < 3; ++warm) {
            if (prepare != nullptr) prepare();
            TimeBatch(call, kBatch);
            TimeBatch(baseline, kBatch);
        }
        Samples a, b;
        for (int round = 0; round < rounds; ++round) {
            if (prepare != nullptr) prepare();
            a.Add(TimeBatch(call, kBatch));
            b.Add(TimeBatch(baseline, kBatch));
        }
        library.Add(a.Median());
        base.Add(b.Median());
        ratios.Add(a.Median() / b.Median());
    }
    Row row;
    row.figure = 8;
    row.name = std::string(name) + ", uncontended";
    row.value = Ns(library.Median());
    row.reference = std::string(baselineName) + " " + Ns(base.Median());
    row.ratio = ratios.Median();
    char goalText[32];
    std::snprintf(goalText, sizeof goalText, "<= %.1fx baseline", goal);
    row.goal = goalText;
    row.met = bench::YesNo(row.ratio <= goal);
    char spread[64];
    std::snprintf(spread, sizeof spread, "%.2f to %.2f", ratios.Min(), ratios.Max());
    row.note = "median of " + std::to_string(repeats) + " repeats of " + std::to_string(rounds) +
               " batches of 1000 calls each, taking turns; ratio spread " + spread;
    bench::Emit(row);
}

bool Setup(const std::string& address) {
    std::string error;
    PFN_xrGetInstanceProcAddr getInstanceProcAddr = bench::NegotiateRuntime(KRNXR_RUNTIME_PATH, error);
    if (getInstanceProcAddr == nullptr) {
        std::fprintf(stderr, "krn_openxr_bench: %s\n", error.c_str());
        return false;
    }
    static krntest::XrApp app(getInstanceProcAddr);
    g_app = &app;
    krntest::SetEnvironmentValue("KORRIN_ADDRESS", address);
    if (app.CreateInstance({XR_MND_HEADLESS_EXTENSION_NAME}) != XR_SUCCESS) return false;
    if (app.WaitForSystem(5000) != XR_SUCCESS) return false;
    g_set = app.CreateActionSet("bench");
    XrAction select = app.CreateAction(g_set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
    if (app.Suggest("/interaction_profiles/khr/simple_controller",
                    {{select, app.Path("/user/hand/left/input/select/click")},
                     {select, app.Path("/user/hand/right/input/select/click")}}) != XR_SUCCESS)
        return false;
    if (app.CreateHeadlessSession() != XR_SUCCESS || app.Attach({g_set}) != XR_SUCCESS) return false;
    if (!app.RunUntil(XR_SESSION_STATE_FOCUSED, 5000)) return false;
    g_view = app.ReferenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    g_local = app.ReferenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    g_time = app.Frame();
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    return app.xrLocateSpace(g_view, g_local, g_time, &location) == XR_SUCCESS && location.locationFlags != 0;
}

}  // namespace

const char kUsage[] =
    "usage: krn_openxr_bench [--quick | --smoke]\n"
    "  the OpenXR runtime's calls against the library queries they make (bench/RESULTS.md)\n"
    "  --quick     fewer rounds\n"
    "  --smoke     one round, to see that each figure runs\n";

int main(int argc, char** argv) {
    int rounds = 41, repeats = 5;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick") {
            rounds = 15;
            repeats = 3;
        } else if (arg == "--smoke") {
            rounds = 1;
            repeats = 1;
        } else if (arg == "-h" || arg == "--help") {
            std::printf("%s", kUsage);
            return 0;
        } else {
            std::fprintf(stderr, "krn_openxr_bench: %s\n%s",
                         krncli::UnknownArguments({arg}, {"--quick", "--smoke", "--help"}).c_str(), kUsage);
            return 2;
        }
    }
    bench::DeviceServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "krn_openxr_bench: no loopback address to listen on port 8000\n");
        return 2;
    }
    std::printf("INFO\topenxr runtime\tloaded from %s and negotiated with as the loader does\n", KRNXR_RUNTIME_PATH);
    std::fflush(stdout);
    if (!Setup(server.Address())) {
        std::fprintf(stderr, "krn_openxr_bench: the runtime's headless session did not come up\n");
        server.Stop();
        return 1;
    }
    // The goals: a locate with prediction no dearer than a locate of the
    // latest pose was (4.4 natively, 4.5 under Wine), a sync at most twice
    // its queries.
    Compare("xrLocateSpace (VIEW in LOCAL, predicted)", "KRN_GetSyncPose_S + 3 KRN_IsDeviceConnected_S", &Locate,
            &LocateBaseline, &NextFrame, UnderWine() ? 4.5 : 4.4, rounds, repeats);
    Compare("xrSyncActions (1 boolean action, both hands)",
            "KRN_PollEventQueue_S + 4 KRN_IsDeviceConnected_S + 2 KRN_GetInputButtonState_S", &Sync, &SyncBaseline,
            nullptr, 2.0, rounds, repeats);
    g_app->Destroy();
    KRN_Quit_S();
    server.Stop();
    return 0;
}
