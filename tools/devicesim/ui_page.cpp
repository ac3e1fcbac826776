#include "ui_page.h"

#include "names.h"
#include "netio.h"
#include "page_state.h"
#include "ui_server.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

namespace devsim {

using nlohmann::json;

namespace {

constexpr int kPublishHz = 60;
// The replies a second are counted over the last half second.
constexpr std::uint64_t kRateWindowNs = 500000000ull;
// The reply last served counts as current for this long.
constexpr std::uint64_t kFreshNs = 250000000ull;
// A request this recent, answered with no whole reply, is a host held up
// (one is asking every second or so while a fault withholds the reply: the
// library gives up an exchange after a second and asks again).
constexpr std::uint64_t kAskingNs = 1500000000ull;

// Index 0 is the headset, and index i above it is controllers[i - 1]. The matrix, position and
// angles are filled in even when the record carries another origin; pose.valid tells the two cases
// apart.
krnpage::DeviceView View(const SimulatorState& reply, int index, std::int32_t origin) {
    krnpage::DeviceView d;
    const DeviceStatus& status = index == 0 ? reply.headset : reply.controllers[index - 1].status;
    d.connected = status.connected;
    d.degreeOfFreedom = status.degreeOfFreedom;
    d.battery = status.batteryPercentage;
    d.pose.valid = reply.poses[index].originModel == origin;
    d.pose.origin = reply.poses[index].originModel;
    std::memcpy(d.pose.matrix, reply.poses[index].poseMatrix, sizeof d.pose.matrix);
    krnpose::Vec3 position = krnpose::MatrixPosition(d.pose.matrix);
    krnpose::Euler euler = krnpose::MatrixEuler(d.pose.matrix);
    d.pose.position = {position.x, position.y, position.z};
    d.pose.orientation = {euler.yaw, euler.pitch, euler.roll};
    if (index == 0) return d;
    const ControllerState& c = reply.controllers[index - 1];
    for (std::size_t b = 0; b < krnpage::kButtonCount; ++b)
        d.buttons[b] = c.pressed[PressedSlot(krnpage::kButtonIds[b])];
    for (std::size_t a = 0; a < krnpage::kAnalogCount; ++a) {
        d.touches[a] = c.touched[a];
        d.axes[a] = c.axes[a];
    }
    // The name may fill its field without a terminating null, so strnlen bounds the search at the
    // field's size.
    d.renderModelName.assign(c.renderModelName, strnlen(c.renderModelName, sizeof c.renderModelName));
    return d;
}

}  // namespace

std::string StateJson(const SimulatorState& reply, std::int32_t origin) {
    krnpage::Sample sample;
    for (int i = 0; i < krnpage::kDeviceCount; ++i) sample.devices[i] = View(reply, i, origin);
    // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
    // throw on such a model name.
    return krnpage::SampleJson(sample).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Members initialise in declaration order, so control_ and play_ have taken their copies before
// api_ moves from the parameters. Declaring api_ ahead of them would leave control_ null.
SimulatorPage::SimulatorPage(DeviceServer& server, std::shared_ptr<Control> control, PlayInfo play)
    : server_(server), control_(control), play_(play), api_(server, std::move(control), std::move(play)) {}

SimulatorPage::~SimulatorPage() { Stop(); }

std::string SimulatorPage::Hello() const {
    json hello = {{"type", "hello"},
                  {"tool", "devicesim"},
                  {"scenario", play_.name},
                  {"length", play_.length},
                  {"loop", play_.loop},
                  {"replay", play_.replay},
                  {"stepped", control_->Stepped()},
                  {"faults", ManualFaultNames()}};
    // The page's controls take the devices and inputs by these names.
    json devices = json::array();
    for (const char* name : kDeviceNames) devices.push_back(name);
    hello["devices"] = devices;
    json inputs = krnpage::InputsJson();
    for (json& input : inputs) {
        const InputName* named = FindInput(input["id"].get<int>());
        input["name"] = named ? named->name : "";
    }
    hello["inputs"] = inputs;
    return hello.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool SimulatorPage::Start(const std::string& ip, std::uint16_t port, std::string* error) {
    krnui::UiOptions options;
    options.ip = ip;
    options.port = port;
    options.hello = [this] { return Hello(); };
    Control* control = control_.get();
    options.onMessage = [control](const std::string& text) { return HandleControlMessage(text, *control); };
    options.api = [this](const krnui::ApiRequest& request) { return api_.Handle(request); };
    ui_ = std::make_unique<krnui::UiServer>(options);
    if (!ui_->Start(error)) return false;
    stopping_ = false;
    publisher_ = std::thread([this] {
        std::uint64_t next = netio::NowNanoseconds();
        while (!stopping_) {
            next += 1000000000ull / kPublishHz;
            std::uint64_t now = netio::NowNanoseconds();
            if (next > now)
                netio::SleepMilliseconds(static_cast<unsigned>((next - now) / 1000000ull));
            else
                next = now;
            ServerStats stats = server_.Stats();
            now = netio::NowNanoseconds();
            SampleReplies(stats, now);
            if (ui_->PageCount() > 0) Publish(stats, now);
        }
    });
    return true;
}

void SimulatorPage::Stop() {
    // The publisher must be joined before the server stops, because its loop still calls ui_.
    // Before Start there is no thread or server, and both tests skip the work.
    stopping_ = true;
    if (publisher_.joinable()) publisher_.join();
    if (ui_) ui_->Stop();
}

std::string SimulatorPage::Url() const { return ui_ ? ui_->Url() : std::string(); }

std::string SimulatorPage::AllowedHosts() const { return ui_ ? ui_->AllowedHosts() : std::string(); }

void SimulatorPage::SampleReplies(const ServerStats& stats, std::uint64_t now) {
    replySamples_.emplace_back(now, stats.replies);
    // Keep one sample at or beyond the window's start, so that the rate
    // spans the whole window once there is one.
    while (replySamples_.size() > 2 && now - replySamples_[1].first >= kRateWindowNs) replySamples_.pop_front();
}

void SimulatorPage::Publish(const ServerStats& stats, std::uint64_t now) {
    // Replies a second over the last half second; null in the first tenth
    // of a second after start, too short a span to say. A reply served
    // within kFreshNs is in the window, so a host fetching never shows 0.
    const auto& first = replySamples_.front();
    double span = static_cast<double>(now - first.first) / 1e9;
    json replyRate = span >= 0.1 ? json(std::round(static_cast<double>(stats.replies - first.second) / span * 10) / 10)
                                 : json(nullptr);
    // The reply last served while a host fetches; with no host, the reply
    // one would get, so that the page shows what the user sets.
    ServedReply served;
    std::int32_t origin = stats.anyRequest ? stats.lastOrigin : 0;
    bool fresh = server_.LatestReply(&served) && now - served.atNs < kFreshNs;
    bool asking = !fresh && (stats.exchangeUnderWay || (stats.lastRequestNs && now - stats.lastRequestNs < kAskingNs));
    SimulatorState reply = fresh ? served.state : server_.Preview(origin);
    json state = json::parse(StateJson(reply, origin));
    const Scenario& scenario = server_.GetScenario();
    std::shared_ptr<Playback> playback = control_->GetPlayback();
    double running = fresh ? served.time : playback->Now();
    ManualFaults faults = control_->Faults();
    state["type"] = "state";
    // "held": a host asks and no whole reply goes out (a fault holds it).
    state["source"] = fresh ? "served" : asking ? "held" : "preview";
    state["replyAgeMs"] = fresh ? json(static_cast<double>(now - served.atNs) / 1e6) : json(nullptr);
    state["origin"] = origin;
    state["time"] = play_.time ? play_.time() : scenario.LocalTime(std::max(0.0, running));
    state["runningTime"] = running;
    state["paused"] = playback->Paused();
    state["faults"] = FaultsJson(faults);
    state["stepped"] = control_->Stepped();
    state["held"] = HeldJson(control_->Held());
    state["stats"] = {{"connections", stats.connections}, {"replies", stats.replies}, {"eventsSent", stats.eventsSent},
                      {"badRequests", stats.badRequests}, {"replyRate", replyRate},   {"serverPaused", stats.paused}};
    ui_->Publish(state.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace devsim
