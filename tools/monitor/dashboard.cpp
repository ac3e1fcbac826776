#include "dashboard.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace krnmon {

namespace {

const char* const kBold = "\x1b[1m";
const char* const kDim = "\x1b[2m";
const char* const kGreen = "\x1b[32m";
const char* const kRed = "\x1b[31m";
const char* const kInverse = "\x1b[7m";
const char* const kReset = "\x1b[0m";

std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

class Frame {
public:
    explicit Frame(bool ansi) : ansi_(ansi) {
        if (ansi_) text_ = "\x1b[H";
    }
    // Text with optional attributes; attributes vanish in plain mode.
    Frame& Put(const std::string& text, const char* attribute = nullptr) {
        if (ansi_ && attribute) {
            text_ += attribute;
            text_ += text;
            text_ += kReset;
        } else {
            text_ += text;
        }
        return *this;
    }
    void EndLine() {
        // Clearing the line's rest removes what a longer earlier frame left.
        if (ansi_) text_ += "\x1b[K";
        text_ += '\n';
    }
    std::string Finish() {
        if (ansi_) text_ += "\x1b[J";
        return text_;
    }

private:
    bool ansi_;
    std::string text_;
};

// Names and texts come from the device and may hold anything; control bytes
// would wreck the screen.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

std::string Signed(double value, int width, int decimals) {
    if (!std::isfinite(value)) return Format("%*s", width, std::isnan(value) ? "nan" : (value > 0 ? "+inf" : "-inf"));
    // No "-0.000" for values that round to zero.
    double scale = std::pow(10.0, decimals);
    if (std::round(value * scale) == 0.0) value = 0.0;
    return Format("%+*.*f", width, decimals, value);
}

std::string Battery(float battery) {
    if (!std::isfinite(battery)) return Format("%7s", "?");
    return Format("%6.1f%%", static_cast<double>(battery));
}

void DeviceLine(Frame& f, const MonitorView& view, int index) {
    const DeviceView& d = view.sample.devices[index];
    f.Put(Format("%-13s", DeviceName(index)));
    if (d.connected)
        f.Put(d.connected == 1 ? " yes" : Format("%4u", d.connected), kGreen);
    else
        f.Put("  no", kRed);
    f.Put(Format(" %3d ", d.degreeOfFreedom)).Put(Battery(d.battery));
    if (d.pose.valid) {
        f.Put("  ")
            .Put(Signed(d.pose.position.x, 7, 3))
            .Put(" ")
            .Put(Signed(d.pose.position.y, 7, 3))
            .Put(" ")
            .Put(Signed(d.pose.position.z, 7, 3))
            .Put("  ")
            .Put(Signed(d.pose.orientation.yaw, 7, 1))
            .Put(" ")
            .Put(Signed(d.pose.orientation.pitch, 6, 1))
            .Put(" ")
            .Put(Signed(d.pose.orientation.roll, 7, 1));
    } else {
        f.Put(Format("  %-47s", Format("(waiting for a pose of origin %d)", view.origin).c_str()), kDim);
    }
    if (IsController(index)) f.Put("  ").Put(d.renderModelName.empty() ? "-" : Printable(d.renderModelName));
    f.EndLine();
}

void InputLine(Frame& f, const DeviceView& d, int index) {
    f.Put(Format("%-13s", DeviceName(index))).Put("        ");
    for (std::size_t i = 0; i < kButtonCount; ++i) {
        int width = kButtonIds[i] >= 10 ? 2 : 1;
        f.Put(" ");
        if (d.buttons[i])
            f.Put(Format("%*s", width, "#"), kInverse);
        else
            f.Put(Format("%*s", width, "."));
    }
    f.Put("       ");
    for (std::size_t i = 0; i < kAnalogCount; ++i) {
        f.Put(" ");
        if (d.touches[i])
            f.Put(" #", kInverse);
        else
            f.Put(" .");
    }
    for (std::size_t i = 0; i < kAnalogCount; ++i)
        f.Put("   ")
            .Put(Signed(d.axes[i].x, 6, 2))
            .Put(" ")
            .Put(Signed(d.axes[i].y, 6, 2));
    f.EndLine();
}

std::string Payload(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i && i % 4 == 0) text += ' ';
        text += Format("%02x", bytes[i]);
    }
    return text;
}

}  // namespace

std::string RenderDashboard(const MonitorView& view, const RenderOptions& options) {
    Frame f(options.ansi);
    f.Put("korrin-monitor", kBold)
        .Put(Format("  %s  origin %d  up %.1f s  ", view.target.c_str(), view.origin, view.uptime))
        .Put(Format("state changes %.0f/s", view.changesPerSecond), kBold)
        .Put(Format(" (%llu)  Ctrl+C quits", static_cast<unsigned long long>(view.changes)));
    f.EndLine();
    f.EndLine();

    f.Put(Format("%-13s%4s %3s %7s  %7s %7s %7s  %7s %6s %7s  %s", "DEVICE", "CONN", "DOF", "BATTERY", "x", "y", "z", "yaw",
                 "pitch", "roll", "RENDER MODEL"),
          kBold);
    f.EndLine();
    for (int i = 0; i < kDeviceCount; ++i) DeviceLine(f, view, i);
    f.EndLine();

    f.Put(Format("%-13s%s", "INPUTS", "buttons  0 1 2 3 4 5 6 7 8 9 16 17  touch 16 17  axis 16 (x, y)  axis 17 (x, y)"),
          kBold);
    f.EndLine();
    for (int i = 1; i < kDeviceCount; ++i) InputLine(f, view.sample.devices[i], i);
    f.EndLine();

    f.Put(Format("EVENTS (%llu so far, newest last)", static_cast<unsigned long long>(view.eventsTotal)), kBold);
    f.EndLine();
    for (std::size_t i = 0; i < MonitorView::kKeptEvents; ++i) {
        if (i < view.events.size()) {
            const EventEntry& e = view.events[i];
            f.Put(Format("  %9.3f s  type %6d  %s", e.time, e.type, Payload(e.payload, sizeof e.payload).c_str()));
        }
        f.EndLine();
    }

    f.Put(Format("LIBRARY TEXTS (%llu so far, newest last)", static_cast<unsigned long long>(view.textsTotal)), kBold);
    f.EndLine();
    for (std::size_t i = 0; i < MonitorView::kKeptTexts; ++i) {
        if (i < view.texts.size()) f.Put(Format("  %9.3f s  ", view.texts[i].time)).Put(Printable(view.texts[i].text));
        f.EndLine();
    }
    return f.Finish();
}

}  // namespace krnmon
