#include "ui_page.h"

#include "model.h"
#include "netio.h"
#include "snapshot_json.h"
#include "ui_server.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

namespace devsim {

using nlohmann::json;

namespace {

// Positions a page may set, metres from the origin: a room, with margin.
constexpr double kMaxPosition = 10.0;
// Seek range: a day of scenario time.
constexpr double kMaxSeek = 86400.0;
constexpr int kPublishHz = 60;

// Thrown by the checks; its text goes back to the page.
struct Refusal {
    std::string message;
};

// What an answer quotes of a text the page sent: enough to recognise it, so
// that a refusal never costs more than the message it refuses.
constexpr std::size_t kQuotedBytes = 40;

std::string Quoted(const std::string& text) {
    if (text.size() <= kQuotedBytes) return text;
    std::size_t end = kQuotedBytes;
    // Not inside a UTF-8 sequence: back to the start of the character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

// A field the message's kind does not use is refused rather than ignored:
// a page that sends one means something this message would not do.
void OnlyFields(const json& m, std::initializer_list<const char*> used, const std::string& kind) {
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (it.key() == "type" || it.key() == "id") continue;
        bool known = false;
        for (const char* name : used) known = known || it.key() == name;
        if (!known) throw Refusal{"\"" + Quoted(it.key()) + "\" is not a field of " + kind};
    }
}

const json& Field(const json& m, const char* name) {
    auto it = m.find(name);
    if (it == m.end()) throw Refusal{std::string("missing \"") + name + "\""};
    return *it;
}

long long Integer(const json& m, const char* name, long long low, long long high) {
    const json& v = Field(m, name);
    if (!v.is_number_integer()) throw Refusal{std::string("\"") + name + "\" must be a whole number"};
    long long value = v.is_number_unsigned() && v.get<unsigned long long>() > 0x7fffffffffffffffull
                          ? high + 1
                          : v.get<long long>();
    if (value < low || value > high) {
        throw Refusal{std::string("\"") + name + "\" must be from " + std::to_string(low) + " to " + std::to_string(high)};
    }
    return value;
}

double Number(const json& v, const char* name, double low, double high) {
    if (!v.is_number()) throw Refusal{std::string("\"") + name + "\" must be a number"};
    double value = v.get<double>();
    if (!std::isfinite(value) || value < low || value > high) {
        char text[160];
        std::snprintf(text, sizeof text, "\"%s\" must be a number from %g to %g", name, low, high);
        throw Refusal{text};
    }
    return value;
}

// A stored input byte: true/false or 0-255.
std::uint8_t ByteValue(const json& m) {
    const json& v = Field(m, "value");
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return static_cast<std::uint8_t>(Integer(m, "value", 0, 255));
}

std::string Text(const json& m, const char* name) {
    const json& v = Field(m, name);
    if (!v.is_string()) throw Refusal{std::string("\"") + name + "\" must be a text"};
    return v.get<std::string>();
}

int Device(const json& m) { return static_cast<int>(Integer(m, "device", 0, 2)); }

int Controller(const json& m) {
    int device = Device(m);
    if (device == 0) throw Refusal{"the headset has no inputs: \"device\" must be 1 or 2 (a controller)"};
    return device - 1;
}

int ButtonSlot(const json& m) {
    int slot = PressedSlot(static_cast<int>(Integer(m, "input", 0, 17)));
    if (slot < 0) throw Refusal{"\"input\" must be a button id: 0-9, 16 or 17"};
    return slot;
}

int AnalogSlot(const json& m) {
    int slot = TouchSlot(static_cast<int>(Integer(m, "input", 0, 17)));
    if (slot < 0) throw Refusal{"\"input\" must be 16 or 17 for touch and axes"};
    return slot;
}

std::array<std::uint8_t, 28> PayloadFromHex(const std::string& hex) {
    std::array<std::uint8_t, 28> payload{};
    if (hex.size() % 2 != 0 || hex.size() > 56) throw Refusal{"\"payloadHex\" must be an even number of hex digits, at most 56"};
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            char c = hex[k];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) throw Refusal{"\"payloadHex\" holds a character that is not a hex digit"};
            value = value * 16 + digit;
        }
        payload[i / 2] = static_cast<std::uint8_t>(value);
    }
    return payload;
}

void Release(const json& m, Overrides& held) {
    std::string what = Text(m, "what");
    if (what == "all") {
        OnlyFields(m, {"what"}, "release of all");
        held = Overrides{};
        return;
    }
    if (what == "button" || what == "touch" || what == "axis") OnlyFields(m, {"what", "device", "input"}, "release of " + what);
    else if (what == "pose" || what == "connected" || what == "dof" || what == "battery" || what == "device")
        OnlyFields(m, {"what", "device"}, "release of " + what);
    int device = Device(m);
    Overrides::Device& d = held.devices[device];
    if (what == "pose") {
        d.position.reset();
        d.orientation.reset();
    } else if (what == "connected") {
        d.connected.reset();
    } else if (what == "dof") {
        d.degreeOfFreedom.reset();
    } else if (what == "battery") {
        d.battery.reset();
    } else if (what == "device") {
        d = Overrides::Device{};
        if (device > 0) held.controllers[device - 1] = Overrides::Controller{};
    } else if (what == "button" || what == "touch" || what == "axis") {
        Overrides::Controller& c = held.controllers[Controller(m)];
        bool one = m.contains("input");
        if (what == "button") {
            if (one) c.pressed[ButtonSlot(m)].reset();
            else for (auto& p : c.pressed) p.reset();
        } else if (what == "touch") {
            if (one) c.touched[AnalogSlot(m)].reset();
            else for (auto& p : c.touched) p.reset();
        } else {
            if (one) c.axes[AnalogSlot(m)].reset();
            else for (auto& p : c.axes) p.reset();
        }
    } else {
        throw Refusal{"\"what\" must be pose, connected, dof, battery, button, touch, axis, device or all"};
    }
}

// Checks the whole message, then applies it.
void Apply(const json& m, Control& control) {
    std::string type = Text(m, "type");
    if (type == "pose") {
        OnlyFields(m, {"device", "position", "quaternion"}, type);
        int device = Device(m);
        const json& p = Field(m, "position");
        if (!p.is_array() || p.size() != 3) throw Refusal{"\"position\" must be [x, y, z] in metres"};
        Vec3 position{Number(p[0], "position", -kMaxPosition, kMaxPosition), Number(p[1], "position", -kMaxPosition, kMaxPosition),
                       Number(p[2], "position", -kMaxPosition, kMaxPosition)};
        Quat q;
        if (m.contains("quaternion")) {
            const json& r = m["quaternion"];
            if (!r.is_array() || r.size() != 4) throw Refusal{"\"quaternion\" must be [w, x, y, z]"};
            q = {Number(r[0], "quaternion", -2, 2), Number(r[1], "quaternion", -2, 2), Number(r[2], "quaternion", -2, 2),
                 Number(r[3], "quaternion", -2, 2)};
            double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
            if (norm < 0.5 || norm > 1.5) throw Refusal{"\"quaternion\" must be a rotation (length near 1)"};
            q = Normalized(q);
        }
        control.Edit([&](Overrides& held) {
            held.devices[device].position = position;
            held.devices[device].orientation = q;
        });
    } else if (type == "button" || type == "touch") {
        OnlyFields(m, {"device", "input", "value"}, type);
        int c = Controller(m);
        int slot = type == "button" ? ButtonSlot(m) : AnalogSlot(m);
        std::uint8_t value = ByteValue(m);
        control.Edit([&](Overrides& held) {
            if (type == "button") held.controllers[c].pressed[slot] = value;
            else held.controllers[c].touched[slot] = value;
        });
    } else if (type == "axis") {
        OnlyFields(m, {"device", "input", "value"}, type);
        int c = Controller(m);
        int slot = AnalogSlot(m);
        const json& v = Field(m, "value");
        if (!v.is_array() || v.size() != 2) throw Refusal{"\"value\" must be [x, y], each from -1 to 1"};
        AxisValue axis{static_cast<float>(Number(v[0], "value", -1, 1)), static_cast<float>(Number(v[1], "value", -1, 1))};
        control.Edit([&](Overrides& held) { held.controllers[c].axes[slot] = axis; });
    } else if (type == "battery") {
        OnlyFields(m, {"device", "value"}, type);
        int device = Device(m);
        float value = static_cast<float>(Number(Field(m, "value"), "value", 0, 100));
        control.Edit([&](Overrides& held) { held.devices[device].battery = value; });
    } else if (type == "connected") {
        OnlyFields(m, {"device", "value"}, type);
        int device = Device(m);
        std::uint8_t value = ByteValue(m);
        control.Edit([&](Overrides& held) { held.devices[device].connected = value; });
    } else if (type == "dof") {
        OnlyFields(m, {"device", "value"}, type);
        int device = Device(m);
        auto value = static_cast<std::int32_t>(Integer(m, "value", 0, 6));
        control.Edit([&](Overrides& held) { held.devices[device].degreeOfFreedom = value; });
    } else if (type == "release") {
        Overrides copy = control.Held();
        Release(m, copy);  // checks first, on a copy
        control.Edit([&](Overrides& held) { Release(m, held); });
    } else if (type == "event") {
        OnlyFields(m, {"eventType", "payloadHex"}, type);
        EventRecord e{};
        e.type = static_cast<std::int32_t>(Integer(m, "eventType", -2147483648LL, 2147483647LL));
        std::array<std::uint8_t, 28> payload{};
        if (m.contains("payloadHex")) payload = PayloadFromHex(Text(m, "payloadHex"));
        std::memcpy(e.payload, payload.data(), sizeof e.payload);
        control.QueueEvent(e);
    } else if (type == "fault") {
        OnlyFields(m, {"fault", "on"}, type);
        std::string name = Text(m, "fault");
        const json& on = Field(m, "on");
        if (!on.is_boolean()) throw Refusal{"\"on\" must be true or false"};
        ManualFaults f = control.Faults();
        bool* which = name == "hang" ? &f.hang : name == "reset" ? &f.reset : name == "pieces" ? &f.pieces : name == "pause" ? &f.pause : nullptr;
        if (!which) throw Refusal{"\"fault\" must be hang, reset, pieces or pause"};
        *which = on.get<bool>();
        control.SetFaults(f);
    } else if (type == "playback") {
        std::string action = Text(m, "action");
        if (action == "seek") OnlyFields(m, {"action", "time"}, "playback seek");
        else OnlyFields(m, {"action"}, "playback " + Quoted(action));
        std::shared_ptr<Playback> playback = control.GetPlayback();
        if (action == "pause") {
            playback->Pause();
        } else if (action == "resume") {
            playback->Resume();
        } else if (action == "seek") {
            playback->Seek(Number(Field(m, "time"), "time", 0, kMaxSeek));
        } else {
            throw Refusal{"\"action\" must be pause, resume or seek"};
        }
    } else {
        throw Refusal{"unknown message type \"" + Quoted(type) + "\""};
    }
}

krnmon::DeviceView View(const SimulatorState& reply, int index, std::int32_t origin) {
    krnmon::DeviceView d;
    const DeviceStatus& status = index == 0 ? reply.headset : reply.controllers[index - 1].status;
    d.connected = status.connected;
    d.degreeOfFreedom = status.degreeOfFreedom;
    d.battery = status.batteryPercentage;
    d.pose.valid = reply.poses[index].originModel == origin;
    d.pose.origin = reply.poses[index].originModel;
    std::memcpy(d.pose.matrix, reply.poses[index].poseMatrix, sizeof d.pose.matrix);
    Vec3 position = MatrixPosition(d.pose.matrix);
    Euler euler = MatrixEuler(d.pose.matrix);
    d.pose.position = {position.x, position.y, position.z};
    d.pose.orientation = {euler.yaw, euler.pitch, euler.roll};
    if (index == 0) return d;
    const ControllerState& c = reply.controllers[index - 1];
    for (std::size_t b = 0; b < krnmon::kButtonCount; ++b) d.buttons[b] = c.pressed[PressedSlot(krnmon::kButtonIds[b])];
    for (std::size_t a = 0; a < krnmon::kAnalogCount; ++a) {
        d.touches[a] = c.touched[a];
        d.axes[a] = c.axes[a];
    }
    d.renderModelName.assign(c.renderModelName, strnlen(c.renderModelName, sizeof c.renderModelName));
    return d;
}

json HeldJson(const Overrides& held) {
    json devices = json::array();
    for (int d = 0; d < 3; ++d) {
        const Overrides::Device& o = held.devices[d];
        json entry = {{"pose", o.position.has_value()},
                      {"connected", o.connected.has_value()},
                      {"dof", o.degreeOfFreedom.has_value()},
                      {"battery", o.battery.has_value()}};
        if (d > 0) {
            const Overrides::Controller& c = held.controllers[d - 1];
            json buttons = json::array(), touches = json::array(), axes = json::array();
            for (int id : krnmon::kButtonIds)
                if (c.pressed[PressedSlot(id)]) buttons.push_back(id);
            for (int id : krnmon::kAnalogIds) {
                if (c.touched[TouchSlot(id)]) touches.push_back(id);
                if (c.axes[TouchSlot(id)]) axes.push_back(id);
            }
            entry["buttons"] = buttons;
            entry["touches"] = touches;
            entry["axes"] = axes;
        }
        devices.push_back(entry);
    }
    return devices;
}

}  // namespace

std::string HandleControlMessage(const std::string& text, Control& control) {
    json answer;
    // JSON as RFC 8259 has it for a text of its own: no byte-order mark
    // before it. The page never sends one; one spelling of each message.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        answer = {{"type", "error"}, {"message", "not a JSON object: a byte-order mark comes before it"}};
        return answer.dump();
    }
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        answer = {{"type", "error"}, {"message", "not a JSON object"}};
        return answer.dump();
    }
    json id = message.contains("id") && message["id"].is_number() ? message["id"] : json(nullptr);
    try {
        Apply(message, control);
        answer = {{"type", "ack"}, {"of", message["type"]}};
    } catch (const Refusal& r) {
        std::string of = message.contains("type") && message["type"].is_string() ? Quoted(message["type"].get<std::string>()) : "?";
        answer = {{"type", "error"}, {"of", of}, {"message", of + ": " + r.message}};
    } catch (const json::exception& e) {
        answer = {{"type", "error"}, {"message", std::string("bad message: ") + e.what()}};
    }
    if (!id.is_null()) answer["id"] = id;
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string StateJson(const SimulatorState& reply, std::int32_t origin) {
    krnmon::Sample sample;
    for (int i = 0; i < krnmon::kDeviceCount; ++i) sample.devices[i] = View(reply, i, origin);
    return krnmon::SampleJson(sample).dump(-1, ' ', false, json::error_handler_t::replace);
}

SimulatorPage::SimulatorPage(DeviceServer& server, std::shared_ptr<Control> control, PlayInfo play)
    : server_(server), control_(std::move(control)), play_(std::move(play)) {}

SimulatorPage::~SimulatorPage() { Stop(); }

std::string SimulatorPage::Hello() const {
    json hello = {{"type", "hello"}, {"tool", "devicesim"}, {"scenario", play_.name}, {"length", play_.length}, {"loop", play_.loop}, {"replay", play_.replay}};
    return hello.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool SimulatorPage::Start(const std::string& ip, std::uint16_t port, std::string* error) {
    krnui::UiOptions options;
    options.ip = ip;
    options.port = port;
    options.hello = [this] { return Hello(); };
    Control* control = control_.get();
    options.onMessage = [control](const std::string& text) { return HandleControlMessage(text, *control); };
    ui_ = std::make_unique<krnui::UiServer>(options);
    if (!ui_->Start(error)) return false;
    stopping_ = false;
    publisher_ = std::thread([this] {
        std::uint64_t next = netio::NowNanoseconds();
        while (!stopping_) {
            next += 1000000000ull / kPublishHz;
            std::uint64_t now = netio::NowNanoseconds();
            if (next > now) netio::SleepMilliseconds(static_cast<unsigned>((next - now) / 1000000ull));
            else next = now;
            if (ui_->PageCount() > 0) Publish();
        }
    });
    return true;
}

void SimulatorPage::Stop() {
    stopping_ = true;
    if (publisher_.joinable()) publisher_.join();
    if (ui_) ui_->Stop();
}

std::string SimulatorPage::Url() const { return ui_ ? ui_->Url() : std::string(); }

std::string SimulatorPage::AllowedHosts() const { return ui_ ? ui_->AllowedHosts() : std::string(); }

void SimulatorPage::Publish() {
    ServerStats stats = server_.Stats();
    std::uint64_t now = netio::NowNanoseconds();
    // Replies a second, over windows of about half a second.
    if (rateMark_ == 0) {
        rateMark_ = now;
        lastRepliesCount_ = stats.replies;
    } else if (now - rateMark_ >= 500000000ull) {
        replyRate_ = static_cast<double>(stats.replies - lastRepliesCount_) / (static_cast<double>(now - rateMark_) / 1e9);
        rateMark_ = now;
        lastRepliesCount_ = stats.replies;
    }
    // The reply last served while a host fetches; with no host, the reply
    // one would get, so that the page shows what the user sets.
    ServedReply served;
    std::int32_t origin = stats.anyRequest ? stats.lastOrigin : 0;
    bool fresh = server_.LatestReply(&served) && now - served.atNs < 250000000ull;
    SimulatorState reply = fresh ? served.state : server_.Preview(origin);
    json state = json::parse(StateJson(reply, origin));
    const Scenario& scenario = server_.GetScenario();
    std::shared_ptr<Playback> playback = control_->GetPlayback();
    double running = fresh ? served.time : playback->Now();
    ManualFaults faults = control_->Faults();
    state["type"] = "state";
    state["source"] = fresh ? "served" : "preview";
    state["replyAgeMs"] = fresh ? json(static_cast<double>(now - served.atNs) / 1e6) : json(nullptr);
    state["origin"] = origin;
    state["time"] = play_.time ? play_.time() : scenario.LocalTime(std::max(0.0, running));
    state["runningTime"] = running;
    state["paused"] = playback->Paused();
    state["faults"] = {{"hang", faults.hang}, {"reset", faults.reset}, {"pieces", faults.pieces}, {"pause", faults.pause}};
    state["held"] = HeldJson(control_->Held());
    state["stats"] = {{"connections", stats.connections},
                      {"replies", stats.replies},
                      {"eventsSent", stats.eventsSent},
                      {"badRequests", stats.badRequests},
                      {"replyRate", std::round(replyRate_ * 10) / 10},
                      {"serverPaused", stats.paused}};
    ui_->Publish(state.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace devsim
