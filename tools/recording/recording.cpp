/*
 * Turns exchanges with a device into lines of JSON and back, keeping the reply's bytes exact.
 * ExchangeLine writes a reply as readable fields through StateJson, reads them straight back with
 * StateFromJson, and stores the bytes that differ as a patch. ParseRecording splits a text into
 * lines, gives the first to ParseHeader and later ones to ParseExchange, which rebuilds the state
 * from the fields, lays the patch over it and then appends surplus bytes. A field added to
 * StateJson must also be accepted by StateFromJson, or the program refuses its own lines. Refusals
 * are thrown as RecordingError, mostly through Reader, and Writer appends finished lines to a file
 * under a mutex.
 */
#include "recording.h"

#include "input_ids.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace krnrec {

using Json = nlohmann::ordered_json;

namespace {

constexpr unsigned char kPrefix[4] = {0x5B, 0x72, 0x0A, 0x00};
using krninput::kAnalogIds;
using krninput::kButtonIds;
// Equal bytes shorter than this between two differing runs join them, so
// that a patch stays a few entries.
constexpr std::size_t kPatchJoin = 8;

// Reads through unsigned char, so a byte from 0x80 up can't become a negative index into digits.
// The high half comes first: 0x5b gives "5b".
std::string Hex(const void* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Returns -1 for a character that is no hex digit. Both cases are accepted, although Hex writes
// lower case.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reverse of Hex: "5b" gives 5 * 16 + 11 = 91. Empty text succeeds with no bytes, so a caller
// that needs at least one must check for that. After a bad digit, bytes holds what was decoded up
// to there.
bool FromHex(const std::string& text, std::string* bytes) {
    if (text.size() % 2 != 0) return false;
    bytes->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

Json Float(float value) { return FloatJson(value); }

}  // namespace

// Not 0.10000000149011612 for 0.1f: the text stays readable and still reads
// back as the very same float.
Json FloatJson(float value) {
    // JSON has no literal for these values, so they travel as strings that Reader::FloatValue
    // turns back. The sign and payload bits of a NaN are lost here and come back through the
    // patch.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[32];
    // Nine significant digits are enough to tell any two floats apart, so the last try succeeds
    // for a finite value. 0.1f stops at six digits with "0.1"; 16777216 needs eight, because six
    // give 16777200 and seven give 16777220.
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    // Parsed as a double, not a float, because the JSON library stores and prints doubles:
    // widening the float itself would bring the long tail of digits back.
    return std::strtod(text, nullptr);
}

namespace {

// To 1/perUnit steps, by division so that 0.309188 stays 0.309188.
double Rounded(double value, double perUnit) { return std::round(value * perUnit) / perUnit; }

// Printable ASCII up to the first NUL; any other byte reads '?' (the patch
// carries the real bytes).
std::string Name(const char* field, std::size_t size) {
    // The size bounds the loop, so a field filled to its last byte needs no NUL. Keeping to ASCII
    // also means the result is valid UTF-8, which JSON text requires.
    std::string name;
    for (std::size_t i = 0; i < size && field[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        name += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    return name;
}

Json PoseJson(const PoseRecord& pose) {
    Json matrix = Json::array();
    for (float f : pose.poseMatrix) matrix.push_back(Float(f));
    // The library makes an object of a braced list when its entries are pairs that start with a
    // string; other lists become arrays, as with the two axis values in StateJson.
    return {{"origin", pose.originModel}, {"matrix", matrix}};
}

Json StatusJson(const DeviceStatus& status, const PoseRecord& pose) {
    return {{"connected", status.connected},
            {"degreeOfFreedom", status.degreeOfFreedom},
            {"battery", Float(status.batteryPercentage)},
            {"pose", PoseJson(pose)}};
}

// Checked access to parsed JSON. Its methods take the value and the path that leads to it, and
// throw on the first thing they don't accept, so code after a call can rely on the result. The
// methods that fill a struct may have written part of it by then.
class Reader {
public:
    explicit Reader(std::string where) : where_(std::move(where)) {}

    [[noreturn]] void Fail(const std::string& path, const std::string& what) const {
        throw RecordingError(where_ + (path.empty() ? "" : path + ": ") + what);
    }

    static std::string Join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }

    // Refuses names outside the list but doesn't ask for those in it; that is Need's part.
    // Together they make a misspelt optional field an error instead of a value silently left at
    // its default.
    void Fields(const Json& j, const std::string& path, std::initializer_list<const char*> known) const {
        if (!j.is_object()) Fail(path, "expected an object");
        for (auto it = j.begin(); it != j.end(); ++it) {
            bool ok = false;
            for (const char* k : known) ok = ok || it.key() == k;
            if (!ok) Fail(Join(path, it.key()), "unknown field");
        }
    }

    // The reference points into j, so j must outlive it. On a value that isn't an object the
    // library's find gives end(), which is reported as missing.
    const Json& Need(const Json& j, const std::string& path, const char* key) const {
        auto it = j.find(key);
        if (it == j.end()) Fail(Join(path, key), "missing");
        return *it;
    }

    double Number(const Json& j, const std::string& path) const {
        if (!j.is_number()) Fail(path, "expected a number");
        return j.get<double>();
    }

    // A number written with a fraction or exponent is refused, even 3.0, since the library stores
    // it as floating point. high must be non-negative and below the largest int64, because high +
    // 1 stands for too large.
    std::int64_t Integer(const Json& j, const std::string& path, std::int64_t low, std::int64_t high) const {
        if (!j.is_number_integer()) Fail(path, "expected a whole number");
        // Values above high are caught while still unsigned. Otherwise 18446744073709551615 would
        // convert to -1 and pass where low is negative; here it becomes high + 1 and fails the
        // range check below.
        std::int64_t value = j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(high)
                                 ? high + 1
                                 : j.get<std::int64_t>();
        if (value < low || value > high) {
            Fail(path, "out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
        }
        return value;
    }

    // Accepts what FloatJson produces. A string other than the three names falls through to the
    // number check and is refused there.
    float FloatValue(const Json& j, const std::string& path) const {
        if (j.is_string()) {
            const std::string& s = j.get_ref<const std::string&>();
            if (s == "NaN") return std::numeric_limits<float>::quiet_NaN();
            if (s == "Infinity") return std::numeric_limits<float>::infinity();
            if (s == "-Infinity") return -std::numeric_limits<float>::infinity();
        }
        if (!j.is_number()) Fail(path, "expected a number (or \"NaN\", \"Infinity\", \"-Infinity\")");
        return static_cast<float>(j.get<double>());
    }

    std::string Bytes(const Json& j, const std::string& path) const {
        if (!j.is_string()) Fail(path, "expected hex digits in a string");
        std::string bytes;
        if (!FromHex(j.get<std::string>(), &bytes)) Fail(path, "not an even number of hex digits");
        return bytes;
    }

    // Sets only the origin and the matrix. Other bytes of the record keep what the caller put
    // there, which is zero when called from StateFromJson.
    void Pose(const Json& j, const std::string& path, PoseRecord* pose) const {
        Fields(j, path, {"origin", "matrix"});
        pose->originModel =
            static_cast<std::int32_t>(Integer(Need(j, path, "origin"), Join(path, "origin"), INT32_MIN, INT32_MAX));
        const Json& matrix = Need(j, path, "matrix");
        if (!matrix.is_array() || matrix.size() != 16) Fail(Join(path, "matrix"), "expected 16 numbers");
        for (std::size_t i = 0; i < 16; ++i) {
            pose->poseMatrix[i] = FloatValue(matrix[i], Join(path, "matrix") + "[" + std::to_string(i) + "]");
        }
    }

    // Doesn't check for unknown fields, because headset and controllers allow different ones: the
    // caller runs Fields with its own list first. The flag takes 0 to 255, not just 0 and 1, so
    // that an odd byte from a device survives.
    void Status(const Json& j, const std::string& path, DeviceStatus* status) const {
        status->connected =
            static_cast<std::uint8_t>(Integer(Need(j, path, "connected"), Join(path, "connected"), 0, 255));
        status->degreeOfFreedom = static_cast<std::int32_t>(
            Integer(Need(j, path, "degreeOfFreedom"), Join(path, "degreeOfFreedom"), INT32_MIN, INT32_MAX));
        status->batteryPercentage = FloatValue(Need(j, path, "battery"), Join(path, "battery"));
    }

    // The pose is passed separately because SimulatorState keeps poses in an array of their own,
    // apart from the controllers.
    void Controller(const Json& j, const std::string& path, ControllerState* c, PoseRecord* pose) const {
        Fields(j, path,
               {"connected", "degreeOfFreedom", "battery", "pose", "buttons", "touches", "axes", "renderModelName"});
        Status(j, path, &c->status);
        Pose(Need(j, path, "pose"), Join(path, "pose"), pose);
        const Json& buttons = Need(j, path, "buttons");
        const Json& touches = Need(j, path, "touches");
        const Json& axes = Need(j, path, "axes");
        std::string bp = Join(path, "buttons"), tp = Join(path, "touches"), ap = Join(path, "axes");
        // The exact count, together with Need finding each expected id below, rules out extra ids
        // without a call to Fields.
        if (!buttons.is_object() || buttons.size() != 12) Fail(bp, "expected the 12 input ids 0-9, 16, 17");
        if (!touches.is_object() || touches.size() != 2) Fail(tp, "expected the input ids 16 and 17");
        if (!axes.is_object() || axes.size() != 2) Fail(ap, "expected the input ids 16 and 17");
        for (int slot = 0; slot < 12; ++slot) {
            std::string id = std::to_string(kButtonIds[slot]);
            c->pressed[slot] = static_cast<std::uint8_t>(Integer(Need(buttons, bp, id.c_str()), Join(bp, id), 0, 255));
        }
        for (int slot = 0; slot < 2; ++slot) {
            std::string id = std::to_string(kAnalogIds[slot]);
            c->touched[slot] = static_cast<std::uint8_t>(Integer(Need(touches, tp, id.c_str()), Join(tp, id), 0, 255));
            const Json& axis = Need(axes, ap, id.c_str());
            if (!axis.is_array() || axis.size() != 2) Fail(Join(ap, id), "expected [x, y]");
            c->axes[slot].x = FloatValue(axis[0], Join(ap, id) + "[0]");
            c->axes[slot].y = FloatValue(axis[1], Join(ap, id) + "[1]");
        }
        const Json& name = Need(j, path, "renderModelName");
        if (!name.is_string()) Fail(Join(path, "renderModelName"), "expected a string");
        const std::string& text = name.get_ref<const std::string&>();
        if (text.size() > sizeof c->renderModelName) Fail(Join(path, "renderModelName"), "longer than 32 bytes");
        // Copies no terminator: a name of 32 bytes fills the field, and a shorter one relies on
        // the zeros StateFromJson put there beforehand.
        std::memcpy(c->renderModelName, text.data(), text.size());
    }

private:
    std::string where_;
};

// The header's and the exchange's parts of a line.
Header ParseHeader(const Json& j, const Reader& r) {
    if (!j.is_object() || j.value("format", std::string()) != kFormatName) {
        r.Fail("", std::string("not a recording: the first line must be a header with \"format\": \"") + kFormatName +
                       "\"");
    }
    Header h;
    const Json& version = r.Need(j, "", "version");
    if (!version.is_number_integer() || version.get<std::int64_t>() < 1)
        r.Fail("version", "expected a whole number from 1");
    // Checked before the unknown fields, so that a file of a later format is refused for its
    // version and not for some field that version added.
    if (version.get<std::int64_t>() > kFormatVersion) {
        r.Fail("version", "format version " + version.dump() + " is newer than this program reads (" +
                              std::to_string(kFormatVersion) + "); use a newer build");
    }
    r.Fields(j, "", {"format", "version", "tool", "created", "source", "from"});
    h.version = version.get<int>();
    for (const char* key : {"tool", "created", "from"}) {
        auto it = j.find(key);
        if (it != j.end() && !it->is_string()) r.Fail(key, "expected a string");
    }
    h.tool = j.value("tool", std::string());
    h.created = j.value("created", std::string());
    h.from = j.value("from", std::string());
    const Json& source = r.Need(j, "", "source");
    if (source == "device") {
        h.source = Source::Device;
    } else if (source == "host") {
        h.source = Source::Host;
    } else {
        r.Fail("source", "expected \"device\" or \"host\"");
    }
    return h;
}

// Besides checking single fields, this keeps the rules between them: state and bytes exclude each
// other, patch and extra need a state, and the outcome "reply" needs a state too. A failed outcome
// may have a state, some bytes or neither.
Exchange ParseExchange(const Json& j, const Reader& r) {
    r.Fields(j, "", {"t", "ms", "origin", "request", "outcome", "state", "patch", "extra", "bytes"});
    Exchange e;
    e.time = r.Number(r.Need(j, "", "t"), "t");
    if (!(e.time >= 0)) r.Fail("t", "must not be negative");
    if (auto it = j.find("ms"); it != j.end()) {
        e.milliseconds = r.Number(*it, "ms");
        if (!(e.milliseconds >= 0)) r.Fail("ms", "must not be negative");
    }
    e.origin = static_cast<std::int32_t>(r.Integer(r.Need(j, "", "origin"), "origin", INT32_MIN, INT32_MAX));
    if (auto it = j.find("request"); it != j.end()) e.oddRequest = r.Bytes(*it, "request");
    const Json& outcome = r.Need(j, "", "outcome");
    bool known = false;
    // Compares with OutcomeName, so reading and writing share one spelling. A new outcome must be
    // added to this list as well, or its lines are refused.
    for (Outcome o : {Outcome::Reply, Outcome::Refused, Outcome::Reset, Outcome::Short, Outcome::Silent}) {
        if (outcome == OutcomeName(o)) {
            e.outcome = o;
            known = true;
        }
    }
    if (!known) r.Fail("outcome", "expected one of reply, refused, reset, short, silent");

    auto state = j.find("state");
    auto bytes = j.find("bytes");
    if (state != j.end() && bytes != j.end()) r.Fail("bytes", "give either state or bytes");
    if (state != j.end()) {
        SimulatorState s = StateFromJson(*state, "state");
        // The patch is written straight over the state's bytes, so its offsets count from the
        // start of the reply and can reach alignment bytes that no field covers.
        auto* at = reinterpret_cast<unsigned char*>(&s);
        if (auto patch = j.find("patch"); patch != j.end()) {
            if (!patch->is_array()) r.Fail("patch", "expected a list of [offset, \"hex\"]");
            std::size_t end = 0;
            for (std::size_t i = 0; i < patch->size(); ++i) {
                std::string place = "patch[" + std::to_string(i) + "]";
                const Json& entry = (*patch)[i];
                if (!entry.is_array() || entry.size() != 2) r.Fail(place, "expected [offset, \"hex\"]");
                std::size_t offset = static_cast<std::size_t>(r.Integer(entry[0], place + "[0]", 0, sizeof s - 1));
                std::string piece = r.Bytes(entry[1], place + "[1]");
                // end is the first byte after the previous entry, so entries must come in rising
                // order but may touch: after [4, "0102"] the next may start at 6, not at 5.
                if (offset < end) r.Fail(place, "overlaps or precedes the entry before it");
                // A start within the reply isn't enough: offset 727 with two bytes would end at
                // 729, past the 728. An empty piece is refused too, as it would patch nothing.
                if (piece.empty() || offset + piece.size() > sizeof s)
                    r.Fail(place, "reaches beyond the 728 bytes of a reply");
                std::memcpy(at + offset, piece.data(), piece.size());
                end = offset + piece.size();
            }
        }
        // Must follow the patch, since it copies the finished bytes, and precede the extra bytes,
        // since SetState replaces the whole reply and would drop them.
        e.SetState(s);
        if (auto extra = j.find("extra"); extra != j.end()) e.reply += r.Bytes(*extra, "extra");
    } else {
        if (j.contains("patch") || j.contains("extra")) r.Fail("patch", "only with a state");
        if (bytes != j.end()) e.reply = r.Bytes(*bytes, "bytes");
        // Keeps one form for whole replies: HasState is true from 728 bytes up, so ExchangeLine
        // would write these bytes back as a state.
        if (e.reply.size() >= sizeof(SimulatorState)) r.Fail("bytes", "a whole reply is given as a state");
        if (e.outcome == Outcome::Reply) r.Fail("state", "missing (a reply has one)");
    }
    return e;
}

}  // namespace

const char* SourceName(Source source) { return source == Source::Host ? "host" : "device"; }

const char* OutcomeName(Outcome outcome) {
    // Reply leaves the switch for the return below, which also serves a value outside the enum.
    switch (outcome) {
        case Outcome::Refused: return "refused";
        case Outcome::Reset: return "reset";
        case Outcome::Short: return "short";
        case Outcome::Silent: return "silent";
        case Outcome::Reply: break;
    }
    return "reply";
}

// Needs at least sizeof(SimulatorState) bytes in reply, or the copy reads past its end. Copying
// also gives a properly aligned object, which a pointer into the string wouldn't promise.
SimulatorState Exchange::State() const {
    SimulatorState state;
    std::memcpy(&state, reply.data(), sizeof state);
    return state;
}

void Exchange::SetState(const SimulatorState& state) {
    reply.assign(reinterpret_cast<const char*>(&state), sizeof state);
}

// Pose 0 belongs to the headset and pose 1 + c to controller c; StateFromJson uses the same order.
Json StateJson(const SimulatorState& s) {
    Json controllers = Json::array();
    for (int c = 0; c < 2; ++c) {
        const ControllerState& cs = s.controllers[c];
        Json out = StatusJson(cs.status, s.poses[1 + c]);
        Json buttons = Json::object(), touches = Json::object(), axes = Json::object();
        for (int slot = 0; slot < 12; ++slot) buttons[std::to_string(kButtonIds[slot])] = cs.pressed[slot];
        for (int slot = 0; slot < 2; ++slot) {
            touches[std::to_string(kAnalogIds[slot])] = cs.touched[slot];
            axes[std::to_string(kAnalogIds[slot])] = {Float(cs.axes[slot].x), Float(cs.axes[slot].y)};
        }
        out["buttons"] = buttons;
        out["touches"] = touches;
        out["axes"] = axes;
        out["renderModelName"] = Name(cs.renderModelName, sizeof cs.renderModelName);
        controllers.push_back(out);
    }
    Json out = {{"headset", StatusJson(s.headset, s.poses[0])}, {"controllers", controllers}};
    // Without a pending event the event's bytes are left out here, even if they aren't zero; the
    // patch then carries them.
    if (s.eventPending)
        out["event"] = {{"type", s.event.type}, {"payload", Hex(s.event.payload, sizeof s.event.payload)}};
    return out;
}

SimulatorState StateFromJson(const Json& j, const std::string& path) {
    Reader r("");
    SimulatorState s;
    // Clears the alignment bytes along with the fields. ExchangeLine compares the result byte by
    // byte, so leftovers here would put random entries into its patch.
    std::memset(&s, 0, sizeof s);
    r.Fields(j, path, {"headset", "controllers", "event"});
    const Json& headset = r.Need(j, path, "headset");
    std::string hp = Reader::Join(path, "headset");
    r.Fields(headset, hp, {"connected", "degreeOfFreedom", "battery", "pose"});
    r.Status(headset, hp, &s.headset);
    r.Pose(r.Need(headset, hp, "pose"), Reader::Join(hp, "pose"), &s.poses[0]);
    const Json& controllers = r.Need(j, path, "controllers");
    std::string cp = Reader::Join(path, "controllers");
    if (!controllers.is_array() || controllers.size() != 2) r.Fail(cp, "expected two controllers");
    for (int c = 0; c < 2; ++c) {
        r.Controller(controllers[c], cp + "[" + std::to_string(c) + "]", &s.controllers[c], &s.poses[1 + c]);
    }
    if (auto event = j.find("event"); event != j.end()) {
        std::string ep = Reader::Join(path, "event");
        r.Fields(*event, ep, {"type", "payload"});
        // The presence of the event is what sets the flag, and it is set to 1. A device that sent
        // 2 gets its 2 back through a patch entry.
        s.eventPending = 1;
        s.event.type = static_cast<std::int32_t>(
            r.Integer(r.Need(*event, ep, "type"), Reader::Join(ep, "type"), INT32_MIN, INT32_MAX));
        std::string payload = r.Bytes(r.Need(*event, ep, "payload"), Reader::Join(ep, "payload"));
        if (payload.size() > sizeof s.event.payload) r.Fail(Reader::Join(ep, "payload"), "more than 28 bytes");
        // A payload shorter than 28 bytes is allowed; the rest stays zero.
        std::memcpy(s.event.payload, payload.data(), payload.size());
    }
    return s;
}

std::string HeaderLine(const Header& header) {
    Json out = {{"format", kFormatName},     {"version", header.version},           {"tool", header.tool},
                {"created", header.created}, {"source", SourceName(header.source)}, {"from", header.from}};
    // An indent of -1 keeps the object on one line, and line ends inside strings are escaped, so
    // one header can't spread over two lines. Invalid UTF-8, possible in a path or target name, is
    // replaced where the default handler would throw.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ExchangeLine(const Exchange& e) {
    // Time is kept to the microsecond and duration to a thousandth of a millisecond. Rounding
    // never swaps two times, though it can make them equal, which ParseRecording accepts.
    Json out = {{"t", Rounded(e.time, 1e6)}, {"ms", Rounded(e.milliseconds, 1e3)}, {"origin", e.origin}};
    if (!e.oddRequest.empty()) out["request"] = Hex(e.oddRequest.data(), e.oddRequest.size());
    out["outcome"] = OutcomeName(e.outcome);
    if (e.HasState()) {
        SimulatorState actual = e.State();
        Json state = StateJson(actual);
        out["state"] = state;
        // What the readable fields don't restore: alignment bytes, the
        // unread bytes of the poses and the event, odd flag values.
        SimulatorState restored = StateFromJson(state, "state");
        const auto* want = reinterpret_cast<const unsigned char*>(&actual);
        const auto* have = reinterpret_cast<const unsigned char*>(&restored);
        Json patch = Json::array();
        for (std::size_t i = 0; i < sizeof actual;) {
            if (want[i] == have[i]) {
                ++i;
                continue;
            }
            // last is the latest differing byte and end the one being looked at. With a difference
            // at 4, bytes 5 to 12 are searched: another at 12, after seven equal bytes, joins the
            // run, while one at 13 starts a new entry.
            std::size_t end = i + 1, last = i;
            while (end < sizeof actual && end - last <= kPatchJoin) {
                if (want[end] != have[end]) last = end;
                ++end;
            }
            // Stops at last, so the equal bytes searched after it aren't written. The scan resumes
            // right behind it, which keeps the entries in the rising order ParseExchange demands.
            patch.push_back({i, Hex(want + i, last + 1 - i)});
            i = last + 1;
        }
        if (!patch.empty()) out["patch"] = patch;
        if (e.reply.size() > sizeof actual)
            out["extra"] = Hex(e.reply.data() + sizeof actual, e.reply.size() - sizeof actual);
    } else if (!e.reply.empty()) {
        out["bytes"] = Hex(e.reply.data(), e.reply.size());
    }
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A text ending in a line end yields no extra empty line, because the loop stops once at reaches
// the size. A final line without a line end is still read normally if it is valid JSON.
Recording ParseRecording(const std::string& text, const std::string& name) {
    Recording recording;
    std::size_t at = 0;
    int lineNumber = 0;
    bool haveHeader = false;
    double lastTime = 0;
    while (at < text.size()) {
        ++lineNumber;
        std::size_t end = text.find('\n', at);
        bool lastLineCut = end == std::string::npos;
        std::string line = text.substr(at, lastLineCut ? std::string::npos : end - at);
        at = lastLineCut ? text.size() : end + 1;
        // Accepts files whose line ends were turned into CR LF. This comes before the empty check,
        // so a line holding only a CR counts as empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string where = name + ": line " + std::to_string(lineNumber) + ": ";
        if (line.empty()) throw RecordingError(where + "empty line");
        Json j;
        try {
            j = Json::parse(line);
        } catch (const Json::parse_error& e) {
            // Only a last line without its line end gets this leniency. Bad JSON in a finished
            // line is an error, and so is a cut header, since nothing could be read without one.
            if (lastLineCut && haveHeader) {
                recording.warnings.push_back(where +
                                             "cut short (the recording ended in the middle of a line); ignored");
                break;
            }
            throw RecordingError(where + "not valid JSON: " + e.what());
        }
        Reader r(where);
        if (!haveHeader) {
            recording.header = ParseHeader(j, r);
            haveHeader = true;
            continue;
        }
        Exchange e;
        try {
            e = ParseExchange(j, r);
        } catch (const RecordingError& error) {
            // StateFromJson reports without the line: add it.
            std::string what = error.what();
            // ParseExchange's own refusals already start with the name and line; the test is
            // whether the text begins with that name, so the place isn't given twice.
            throw RecordingError(what.rfind(name + ": ", 0) == 0 ? what : where + what);
        }
        // Equal times pass; only a step back is refused. lastTime starts at 0, which suits the
        // first exchange because ParseExchange has already refused negative times.
        if (e.time < lastTime)
            throw RecordingError(where + "t: goes back in time (the line before has " + std::to_string(lastTime) + ")");
        lastTime = e.time;
        recording.exchanges.push_back(std::move(e));
    }
    if (!haveHeader) throw RecordingError(name + ": empty file: not a recording");
    return recording;
}

Recording LoadRecording(const std::string& path) {
    // Binary mode hands over the bytes untranslated; ParseRecording deals with CR itself. An empty
    // file gives empty text and is refused there for having no header.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RecordingError(path + ": can't open: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return ParseRecording(text.str(), path);
}

Writer::~Writer() { Close(); }

// error may be null when the caller doesn't want the message. Binary mode keeps the line end a
// single LF on Windows too.
bool Writer::Open(const std::string& path, const Header& header, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        if (error) *error = "can't write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line = HeaderLine(header) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
        if (error) *error = "can't write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The line is built before WriteLine takes the mutex, so threads wait for each other only during
// the file output. Lines land in the order of the calls, so callers must write in order of time or
// ParseRecording will refuse the file.
bool Writer::Write(const Exchange& exchange) { return WriteLine(ExchangeLine(exchange)); }

bool Writer::WriteLine(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!file_) return false;
    std::string line = text + "\n";
    // The flush hands the line to the operating system, so it outlives a crash of this process.
    // False means no file is open, or the line may be incomplete in the file.
    return std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0;
}

void Writer::Close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (file_) std::fclose(file_);
    // Null marks the writer as closed: a second Close, or the destructor after an explicit one,
    // does nothing, and a later Write returns false.
    file_ = nullptr;
}

std::string IsoTimestamp(std::uint64_t wallMilliseconds) {
    // Civil date from a day count (proleptic Gregorian), so that no
    // OS-specific gmtime variant is needed.
    std::int64_t days = static_cast<std::int64_t>(wallMilliseconds / 86400000u);
    std::uint64_t msOfDay = wallMilliseconds % 86400000u;
    // Moves day 0 from 1970-01-01 to 0000-03-01. Years counted from March have the leap day at
    // their end, so it doesn't shift the months before it.
    std::int64_t z = days + 719468;
    // The calendar repeats every 400 years, which is 146097 days. For 1970-01-01, z is 719468, era
    // is 4 and the day within the era is 135080.
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    // Takes out the leap days so that a plain division by 365 gives the year of the era: (135080 -
    // 92 + 3 - 0) / 365 = 369, so the year is 1969 and the day of that year 306.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // From March on, five months in a row have 153 days (31, 30, 31, 30, 31), so this line gives
    // the month without a table. Day 306 gives month 10 counted from March, which becomes January,
    // and day 1.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March-based year before, so 1969 becomes 1970 here.
    if (month <= 2) ++year;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02u:%02u:%02u.%03uZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<unsigned>(msOfDay / 3600000u),
                  static_cast<unsigned>(msOfDay / 60000u % 60u), static_cast<unsigned>(msOfDay / 1000u % 60u),
                  static_cast<unsigned>(msOfDay % 1000u));
    return text;
}

std::string NowTimestamp() {
    using namespace std::chrono;
    return IsoTimestamp(
        static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()));
}

}  // namespace krnrec
