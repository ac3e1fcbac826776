/*
 * Reads the device state through the library's queries into a Sample, rebuilds a reply from it,
 * and collects the library's texts. ReadSample relies on a pose array that its caller keeps
 * between calls, and StateOf takes that same array with the sample. The texts travel separately:
 * OnText puts them in a mutex-guarded queue on whichever thread delivers them, and TakeTexts
 * empties it.
 */
#include "host.h"

#include "pose_view.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace krnmon {

namespace {

// Never destroyed: the receive thread may deliver its last text while the
// process is already exiting.
struct TextQueue {
    std::mutex mutex;
    std::vector<std::string> texts;
};
TextQueue* const textQueue = new TextQueue;

void OnText(const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> lock(textQueue->mutex);
    // A host that stops draining must not make the library's thread grow
    // memory without bound.
    if (textQueue->texts.size() < 10000) textQueue->texts.push_back(std::move(line));
}

}  // namespace

Sample ReadSample(std::int32_t origin, PoseRecord poses[3]) {
    Sample sample;
    KRN_GetSyncPose_S(origin, poses, 3);
    for (int i = 0; i < kDeviceCount; ++i) {
        DeviceView& d = sample.devices[i];
        int type = DeviceType(i);
        d.connected = KRN_IsDeviceConnected_S(type);
        d.degreeOfFreedom = KRN_GetDegreeOfFreedom_S(type);
        d.battery = KRN_GetDeviceBatteryPercentage_S(type);
        // A record with another origin was not filled for this request, so the view's pose keeps
        // its defaults. The caller must therefore start the array with an originModel that differs
        // from origin.
        if (poses[i].originModel == origin) {
            d.pose.valid = true;
            d.pose.origin = poses[i].originModel;
            std::memcpy(d.pose.matrix, poses[i].poseMatrix, sizeof d.pose.matrix);
            d.pose.position = PositionOf(d.pose.matrix);
            d.pose.orientation = OrientationOf(d.pose.matrix);
        }
        if (!IsController(i)) continue;
        for (std::size_t b = 0; b < kButtonCount; ++b) d.buttons[b] = KRN_GetInputButtonState_S(type, kButtonIds[b]);
        for (std::size_t a = 0; a < kAnalogCount; ++a) {
            d.touches[a] = KRN_GetInputTouchState_S(type, kAnalogIds[a]);
            d.axes[a] = KRN_GetInputAnalogAxis_S(type, kAnalogIds[a]);
        }
        char name[64] = {};
        std::uint32_t length = KRN_GetParameters_S(type, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name);
        // A reported length of 64 or more is limited to 63 characters.
        d.renderModelName.assign(name, length < sizeof name ? length : sizeof name - 1);
    }
    return sample;
}

SimulatorState StateOf(const Sample& sample, const PoseRecord poses[3]) {
    SimulatorState state;
    std::memset(&state, 0, sizeof state);
    std::memcpy(state.poses, poses, sizeof state.poses);
    DeviceStatus* status[kDeviceCount] = {&state.headset, &state.controllers[0].status, &state.controllers[1].status};
    for (int i = 0; i < kDeviceCount; ++i) {
        const DeviceView& d = sample.devices[i];
        status[i]->connected = d.connected;
        status[i]->degreeOfFreedom = d.degreeOfFreedom;
        status[i]->batteryPercentage = d.battery;
        if (!IsController(i)) continue;
        // The monitor's input order is the reply's slot order.
        ControllerState& c = state.controllers[i - 1];
        // These are raw copies sized by the destination, so element types, order and counts have
        // to match on both sides.
        std::memcpy(c.pressed, d.buttons, sizeof c.pressed);
        std::memcpy(c.touched, d.touches, sizeof c.touched);
        std::memcpy(c.axes, d.axes, sizeof c.axes);
        // A name as long as the field or longer fills it without a terminating null; a shorter one
        // is followed by zeros from the memset.
        std::memcpy(c.renderModelName, d.renderModelName.data(),
                    std::min(d.renderModelName.size(), sizeof c.renderModelName));
    }
    return state;
}

void CaptureLibraryTexts() { SetPrintCallback(OnText); }

std::vector<std::string> TakeTexts() {
    std::vector<std::string> taken;
    std::lock_guard<std::mutex> lock(textQueue->mutex);
    // Swapping holds the lock only briefly, however many texts wait, and leaves the queue empty,
    // so its cap of 10000 counts afresh.
    taken.swap(textQueue->texts);
    return taken;
}

}  // namespace krnmon
