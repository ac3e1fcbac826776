#include "control_messages.h"

#include "names.h"
#include "page_state.h"
#include "scenario.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace devsim {

using nlohmann::json;

namespace {

// Positions a message may set, metres from the origin: a room, with margin.
constexpr double kMaxPosition = 10.0;
// Seek and step range: a day of scenario time.
constexpr double kMaxTime = 86400.0;
// Euler angles, degrees: two turns either way.
constexpr double kMaxAngle = 720.0;

// Thrown by the checks: where in the message, and what is wrong there.
struct Refusal {
    std::string path;
    std::string words;
};

// What a refusal quotes of a text the message sent: enough to recognise it,
// so that a refusal never costs more than the message it refuses.
constexpr std::size_t kQuotedBytes = 40;

// Cuts by bytes but keeps whole characters. If a two-byte character sits at bytes 39 and 40,
// text[40] is a continuation byte, so end steps back to 39 and the quote is 39 bytes plus "...".
std::string Quoted(const std::string& text) {
    if (text.size() <= kQuotedBytes) return text;
    std::size_t end = kQuotedBytes;
    // Not inside a UTF-8 sequence: back to the start of the character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

// The fields a message of a type may have besides "type" and "id": one the
// kind does not use means something this message would not do, and a
// misspelt one would otherwise pass silently for a missing optional one.
void KnownFields(const json& m, std::initializer_list<const char*> known) {
    // Needs an object, since it.key() throws on other kinds of value; ApplyControlMessage has made
    // sure of that.
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (it.key() == "type" || it.key() == "id") continue;
        bool found = false;
        for (const char* name : known) found = found || it.key() == name;
        if (found) continue;
        std::string list = "type";
        for (const char* name : known) list += std::string(", ") + name;
        throw Refusal{Quoted(it.key()), "unknown field (known here: " + list + ")"};
    }
}

// Returns a reference into the message, so the result is valid only as long as the message is.
const json& Field(const json& m, const char* name) {
    auto it = m.find(name);
    if (it == m.end()) throw Refusal{name, "missing"};
    return *it;
}

long long WholeNumber(const json& v, const std::string& path, long long low, long long high) {
    if (!v.is_number_integer()) throw Refusal{path, "must be a whole number"};
    // An unsigned value too big for long long is replaced by high + 1, so the range check below
    // refuses it: 18446744073709551615 with high 255 becomes 256. This needs high to be below the
    // largest long long, or the addition would overflow.
    long long value =
        v.is_number_unsigned() && v.get<unsigned long long>() > 0x7fffffffffffffffull ? high + 1 : v.get<long long>();
    if (value < low || value > high) {
        throw Refusal{path, "must be from " + std::to_string(low) + " to " + std::to_string(high)};
    }
    return value;
}

long long Integer(const json& m, const char* name, long long low, long long high) {
    return WholeNumber(Field(m, name), name, low, high);
}

double Number(const json& v, const std::string& path, double low, double high) {
    char range[96];
    // The text is built before the first check because both refusals use it.
    std::snprintf(range, sizeof range, "must be a number from %g to %g", low, high);
    if (!v.is_number()) throw Refusal{path, range};
    double value = v.get<double>();
    // NaN compares false with both limits, so without isfinite it would pass the range check.
    if (!std::isfinite(value) || value < low || value > high) throw Refusal{path, range};
    return value;
}

// Exactly `count` numbers in [low, high].
std::vector<double> Numbers(const json& m, const char* name, std::size_t count, const char* shape, double low,
                            double high) {
    const json& v = Field(m, name);
    if (!v.is_array() || v.size() != count) throw Refusal{name, std::string("must be ") + shape};
    std::vector<double> out;
    // Each element gets its own path, so a bad second coordinate is reported as "position[1]".
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(Number(v[i], std::string(name) + "[" + std::to_string(i) + "]", low, high));
    return out;
}

// A stored input byte: true/false or 0-255.
std::uint8_t ByteValue(const json& m) {
    const json& v = Field(m, "value");
    // A boolean is not a number to the JSON library, so it is taken first: true is stored as 1,
    // false as 0.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (!v.is_number_integer()) throw Refusal{"value", "must be true, false or a whole number from 0 to 255"};
    // The range check makes the cast lossless; 256 is refused and doesn't wrap to 0. A value
    // written 1.0 was refused above, as it is not an integer type.
    return static_cast<std::uint8_t>(WholeNumber(v, "value", 0, 255));
}

bool Flag(const json& m, const char* name) {
    const json& v = Field(m, name);
    if (!v.is_boolean()) throw Refusal{name, "must be true or false"};
    return v.get<bool>();
}

std::string Text(const json& m, const char* name) {
    const json& v = Field(m, name);
    if (!v.is_string()) throw Refusal{name, "must be a text"};
    return v.get<std::string>();
}

// Devices go by name: a number would be read as the library's device type
// by some and as the record's index by others.
int Device(const json& m) {
    const json& v = Field(m, "device");
    if (!v.is_string())
        throw Refusal{"device", "must be a device's name: " + DeviceNameList() + " (devices are not numbered here)"};
    int index = DeviceIndex(v.get<std::string>());
    if (index < 0)
        throw Refusal{"device", "unknown device \"" + Quoted(v.get<std::string>()) + "\" (the devices are " +
                                    DeviceNameList() + ")"};
    return index;
}

// Controllers follow the headset in the device list, so device 1 is index 0 in the controllers
// array and device 2 is index 1.
int Controller(const json& m) {
    int device = Device(m);
    if (device == 0) throw Refusal{"device", "the headset has no inputs: give controller0 or controller1"};
    return device - 1;
}

// The input named by its id or its name.
const InputName& Input(const json& m, bool analogOnly) {
    const json& v = Field(m, "input");
    const InputName* input = nullptr;
    if (v.is_string()) {
        input = FindInput(v.get<std::string>());
    } else if (v.is_number_unsigned()) {
        // The limit comes before the cast, so that a huge id can't be cut down to an int that
        // happens to name an input.
        if (v.get<unsigned long long>() <= 1000) input = FindInput(static_cast<int>(v.get<unsigned long long>()));
    } else if (v.is_number_integer()) {
        // The library's integer test is also true for unsigned values, hence the order of these
        // branches. A non-negative number parsed from text is unsigned; one built in code from a
        // signed int arrives here.
        long long id = v.get<long long>();
        if (id >= 0 && id <= 1000) input = FindInput(static_cast<int>(id));
    }
    // A wrong kind of value, an unknown name and an input that isn't analog where one is needed
    // all end in the same refusal, which lists the inputs that would do.
    if (!input || (analogOnly && !input->analog)) {
        throw Refusal{"input", std::string(analogOnly ? "touch and axes are on " : "must be one of ") +
                                   InputNameList(analogOnly) + " (a name or its id)"};
    }
    return *input;
}

int ButtonSlot(const json& m) { return PressedSlot(Input(m, false).id); }
// The slot serves both the touched and the axes arrays, which share one numbering; only analog
// inputs have one.
int AnalogSlot(const json& m) { return TouchSlot(Input(m, true).id); }

// Decodes up to 28 bytes, and the bytes not given stay zero: "0aFF" gives 10, 255 and then 26
// zeros. An empty text is accepted and gives 28 zeros.
std::array<std::uint8_t, 28> PayloadFromHex(const std::string& hex) {
    std::array<std::uint8_t, 28> payload{};
    if (hex.size() % 2 != 0 || hex.size() > 56)
        throw Refusal{"payloadHex", "must be an even number of hex digits, at most 56"};
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            char c = hex[k];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) throw Refusal{"payloadHex", "holds a character that is not a hex digit"};
            // The first digit ends up as the high half: "1f" goes 0, 1, then 1 * 16 + 15 = 31.
            value = value * 16 + digit;
        }
        payload[i / 2] = static_cast<std::uint8_t>(value);
    }
    return payload;
}

// Drops held values, changing held as it goes. What it refuses depends only on the message and not
// on what is held, which lets Apply run it on a copy first and rely on the second run not
// throwing. Releasing something that isn't held is no error.
void Release(const json& m, Overrides& held) {
    std::string what = Text(m, "what");
    if (what == "all") {
        KnownFields(m, {"what"});
        held = Overrides{};
        return;
    }
    // Only the three input kinds may carry "input". Since the fields and the device are checked
    // before the name in "what", a message with an unknown "what" and no device is refused for the
    // missing device.
    bool inputs = what == "button" || what == "touch" || what == "axis";
    if (inputs)
        KnownFields(m, {"what", "device", "input"});
    else
        KnownFields(m, {"what", "device"});
    int device = Device(m);
    Overrides::Device& d = held.devices[device];
    if (what == "pose") {
        d.pose.reset();
    } else if (what == "connected") {
        d.connected.reset();
    } else if (what == "dof") {
        d.degreeOfFreedom.reset();
    } else if (what == "battery") {
        d.battery.reset();
    } else if (what == "device") {
        // Clears the device's own values and, for a controller, its buttons, touches and axes too,
        // which are kept in a separate array. The headset, device 0, has no entry there.
        d = Overrides::Device{};
        if (device > 0) held.controllers[device - 1] = Overrides::Controller{};
    } else if (inputs) {
        // Controller reads "device" again and refuses the headset, which Device alone lets
        // through.
        Overrides::Controller& c = held.controllers[Controller(m)];
        // Without "input" the release covers each input of that kind on the controller.
        bool one = m.contains("input");
        if (what == "button") {
            if (one)
                c.pressed[ButtonSlot(m)].reset();
            else
                for (auto& p : c.pressed) p.reset();
        } else if (what == "touch") {
            if (one)
                c.touched[AnalogSlot(m)].reset();
            else
                for (auto& p : c.touched) p.reset();
        } else {
            if (one)
                c.axes[AnalogSlot(m)].reset();
            else
                for (auto& p : c.axes) p.reset();
        }
    } else {
        throw Refusal{"what", "must be pose, connected, dof, battery, button, touch, axis, device or all"};
    }
}

// Checks the whole message, then applies it.
void Apply(const json& m, Control& control, Writer writer) {
    // A missing or non-text "type" is refused here, before any branch looks at the other fields.
    std::string type = Text(m, "type");
    if (type == "pose") {
        KnownFields(m, {"device", "position", "quaternion", "euler"});
        int device = Device(m);
        std::vector<double> p = Numbers(m, "position", 3, "[x, y, z] in metres", -kMaxPosition, kMaxPosition);
        // With neither "quaternion" nor "euler" the pose keeps the default rotation of
        // krnpose::Quat.
        krnpose::Quat q;
        if (m.contains("quaternion") && m.contains("euler"))
            throw Refusal{"euler", "give either \"quaternion\" or \"euler\", not both"};
        if (m.contains("quaternion")) {
            std::vector<double> r = Numbers(m, "quaternion", 4, "[w, x, y, z]", -2, 2);
            q = {r[0], r[1], r[2], r[3]};
            double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
            // Checked before normalizing, because a length of zero has no direction to keep. [0.9,
            // 0, 0, 0] has length 0.9 and is scaled to 1; [2, 0, 0, 0] passes the range of each
            // number but is refused for its length of 2.
            if (norm < 0.5 || norm > 1.5) throw Refusal{"quaternion", "must be a rotation (length near 1)"};
            q = krnpose::Normalized(q);
        } else if (m.contains("euler")) {
            std::vector<double> e = Numbers(m, "euler", 3, "[yaw, pitch, roll] in degrees", -kMaxAngle, kMaxAngle);
            q = krnpose::QuatFromEuler({e[0], e[1], e[2]});
        }
        HeldPose pose{{p[0], p[1], p[2]}, q};
        // The edit only stores values that were read and checked beforehand, so no Refusal can
        // leave it halfway. The writer is stored with the value, for HeldJson to report.
        control.Edit([&](Overrides& held) { held.devices[device].pose.Set(pose, writer); });
    } else if (type == "button" || type == "touch") {
        KnownFields(m, {"device", "input", "value"});
        int c = Controller(m);
        // A button message may name any known input, a touch message only an analog one.
        int slot = type == "button" ? ButtonSlot(m) : AnalogSlot(m);
        std::uint8_t value = ByteValue(m);
        control.Edit([&](Overrides& held) {
            if (type == "button")
                held.controllers[c].pressed[slot].Set(value, writer);
            else
                held.controllers[c].touched[slot].Set(value, writer);
        });
    } else if (type == "axis") {
        KnownFields(m, {"device", "input", "value"});
        int c = Controller(m);
        int slot = AnalogSlot(m);
        std::vector<double> v = Numbers(m, "value", 2, "[x, y], each from -1 to 1", -1, 1);
        AxisValue axis{static_cast<float>(v[0]), static_cast<float>(v[1])};
        control.Edit([&](Overrides& held) { held.controllers[c].axes[slot].Set(axis, writer); });
    } else if (type == "battery") {
        KnownFields(m, {"device", "value"});
        int device = Device(m);
        float value = static_cast<float>(Number(Field(m, "value"), "value", 0, 100));
        control.Edit([&](Overrides& held) { held.devices[device].battery.Set(value, writer); });
    } else if (type == "connected") {
        KnownFields(m, {"device", "value"});
        int device = Device(m);
        std::uint8_t value = ByteValue(m);
        control.Edit([&](Overrides& held) { held.devices[device].connected.Set(value, writer); });
    } else if (type == "dof") {
        KnownFields(m, {"device", "value"});
        int device = Device(m);
        auto value = static_cast<std::int32_t>(Integer(m, "value", 0, 6));
        control.Edit([&](Overrides& held) { held.devices[device].degreeOfFreedom.Set(value, writer); });
    } else if (type == "release") {
        // A Refusal thrown inside Edit could leave part of the release done, so the throwing run
        // happens on this copy and its result is dropped.
        Overrides copy = control.Held();
        Release(m, copy);  // checks first, on a copy
        control.Edit([&](Overrides& held) { Release(m, held); });
    } else if (type == "event") {
        KnownFields(m, {"eventType", "payloadHex"});
        EventRecord e{};
        e.type = static_cast<std::int32_t>(Integer(m, "eventType", -2147483648LL, 2147483647LL));
        std::array<std::uint8_t, 28> payload{};
        if (m.contains("payloadHex")) payload = PayloadFromHex(Text(m, "payloadHex"));
        // The length is that of the record's payload, so that array must not grow beyond the 28
        // bytes decoded here.
        std::memcpy(e.payload, payload.data(), sizeof e.payload);
        control.QueueEvent(e);
    } else if (type == "fault") {
        KnownFields(m, {"fault", "on"});
        std::string name = Text(m, "fault");
        // Works on a copy of the current faults: one flag is changed and the whole set is stored
        // again, so the other faults keep their state. A bad "on" throws before SetFaults, and
        // nothing changes.
        ManualFaults f = control.Faults();
        bool* which = ManualFaultByName(f, name);
        if (!which) {
            std::vector<std::string> names = ManualFaultNames();
            std::string list;
            for (std::size_t i = 0; i < names.size(); ++i) {
                // Joins the names as a sentence would: three names come out as "a, b or c".
                list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
            }
            throw Refusal{"fault", "must be " + list};
        }
        *which = Flag(m, "on");
        control.SetFaults(f);
    } else if (type == "playback") {
        std::string action = Text(m, "action");
        std::shared_ptr<Playback> playback = control.GetPlayback();
        if (action == "pause") {
            KnownFields(m, {"action"});
            playback->Pause();
        } else if (action == "resume") {
            KnownFields(m, {"action"});
            // Under --stepped the time moves only by steps, so that a test
            // reads the same state on any machine.
            if (control.Stepped())
                throw Refusal{"action", "the clock is stepped (--stepped): it moves only by {\"type\":\"step\"}"};
            playback->Resume();
        } else if (action == "seek") {
            KnownFields(m, {"action", "time"});
            playback->Seek(Number(Field(m, "time"), "time", 0, kMaxTime));
        } else {
            throw Refusal{"action", "must be pause, resume or seek"};
        }
        // The actions change the Playback object without going through Edit, so the Control has to
        // be told separately. A refused action throws and never gets here.
        control.Bump();
    } else if (type == "step") {
        KnownFields(m, {"seconds"});
        // Unlike "resume", a step is accepted whether or not the clock is stepped. The number is
        // never negative, so a step can't go back in time.
        control.GetPlayback()->Step(Number(Field(m, "seconds"), "seconds", 0, kMaxTime));
        control.Bump();
    } else {
        throw Refusal{"type", "unknown message type \"" + Quoted(type) +
                                  "\" (known: pose, button, touch, axis, battery, connected, dof, release, event, "
                                  "fault, playback, step)"};
    }
}

}  // namespace

// Never lets a Refusal or a JSON library exception out; both become outcome.error with ok left
// unset. The error starts with the message's type, as in "pose: position: missing", or with "?"
// when the type is absent or not a text.
ControlOutcome ApplyControlMessage(const json& message, Control& control, Writer writer) {
    ControlOutcome outcome;
    if (!message.is_object()) {
        outcome.of = "?";
        outcome.error = "not a JSON object";
        return outcome;
    }
    auto type = message.find("type");
    outcome.of = type != message.end() && type->is_string() ? Quoted(type->get<std::string>()) : "?";
    try {
        Apply(message, control, writer);
        outcome.ok = true;
        // Read after Apply, so that the version covers this message's change.
        outcome.version = control.Version();
    } catch (const Refusal& r) {
        outcome.error = outcome.of + ": " + r.path + ": " + r.words;
    } catch (const json::exception& e) {
        outcome.error = outcome.of + ": bad message: " + e.what();
    }
    return outcome;
}

bool ParseControlText(const std::string& text, json* message, std::string* error) {
    // JSON as RFC 8259 has it for a text of its own: no byte-order mark
    // before it. No client sends one; one spelling of each message.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        *error = "not a JSON object: a byte-order mark comes before it";
        return false;
    }
    try {
        *message = json::parse(text);
    } catch (const json::parse_error& e) {
        // A text cut short says where it stopped ("line 1, column 30: ...
        // unexpected end of input") rather than passing for another shape.
        *error = "not JSON: " + JsonErrorAt(text, e.byte, e.what());
        return false;
    }
    if (!message->is_object()) {
        *error = "not a JSON object";
        return false;
    }
    return true;
}

std::string HandleControlMessage(const std::string& text, Control& control) {
    json answer;
    json message;
    std::string error;
    if (!ParseControlText(text, &message, &error)) {
        answer = {{"type", "error"}, {"message", error}};
        return answer.dump();
    }
    // The id is only echoed, so that a client can match answers to messages. One that isn't a
    // number is ignored without an error, and a text that doesn't parse gets an answer with no id.
    json id = message.contains("id") && message["id"].is_number() ? message["id"] : json(nullptr);
    // Changes made here are marked as the page's, while those of POST /api/control are marked as a
    // script's.
    ControlOutcome outcome = ApplyControlMessage(message, control, Writer::Page);
    if (outcome.ok)
        answer = {{"type", "ack"}, {"of", outcome.of}};
    else
        answer = {{"type", "error"}, {"of", outcome.of}, {"message", outcome.error}};
    if (!id.is_null()) answer["id"] = id;
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Lists one entry per device in index order. A device's own fields are always present, null when
// not held; buttons, touches and axes appear only when held, under their id as a text, since JSON
// keys are texts.
json HeldJson(const Overrides& held) {
    auto by = [](const auto& value) { return value ? json(WriterName(value.by)) : json(nullptr); };
    json devices = json::array();
    for (int d = 0; d < kDeviceCount; ++d) {
        const Overrides::Device& o = held.devices[d];
        json entry = {{"pose", by(o.pose)},
                      {"connected", by(o.connected)},
                      {"dof", by(o.degreeOfFreedom)},
                      {"battery", by(o.battery)}};
        // Only controllers get the three input objects; the headset's entry goes without them.
        if (d > 0) {
            const Overrides::Controller& c = held.controllers[d - 1];
            json buttons = json::object(), touches = json::object(), axes = json::object();
            for (int id : krnpage::kButtonIds)
                if (c.pressed[PressedSlot(id)]) buttons[std::to_string(id)] = by(c.pressed[PressedSlot(id)]);
            for (int id : krnpage::kAnalogIds) {
                if (c.touched[TouchSlot(id)]) touches[std::to_string(id)] = by(c.touched[TouchSlot(id)]);
                if (c.axes[TouchSlot(id)]) axes[std::to_string(id)] = by(c.axes[TouchSlot(id)]);
            }
            entry["buttons"] = buttons;
            entry["touches"] = touches;
            entry["axes"] = axes;
        }
        devices.push_back(entry);
    }
    return devices;
}

}  // namespace devsim
