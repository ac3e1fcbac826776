/*
 * Renders one monitor view into a complete terminal frame, returned as a single string.
 * RenderDashboard and its line helpers queue formatted pieces in a Frame and close each line with
 * EndLine, which applies the width limit; Finish closes the frame. Widths are counted in bytes, so
 * model names and library texts go through Printable first, which makes one byte one column. The
 * widths in the headings and in the row helpers have to change together.
 */
#include "dashboard.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace krnmon {

namespace {

const char* const kBold = "\x1b[1m";
const char* const kDim = "\x1b[2m";
const char* const kGreen = "\x1b[32m";
const char* const kRed = "\x1b[31m";
const char* const kInverse = "\x1b[7m";
const char* const kReset = "\x1b[0m";
const char* const kHome = "\x1b[H";
const char* const kClearLine = "\x1b[K";
const char* const kClearBelow = "\x1b[J";

// Output beyond 511 characters is cut by vsnprintf, which still terminates the buffer.
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Collects a frame line by line under the size limits. Pieces are held back until EndLine because
// keeping or dropping the attributes depends on the whole line's length.
class Frame {
public:
    // One row and one column stay free, so 80 by 24 gives limits of 79 and 23. A size of 0 or 1
    // gives a limit of 0, which means no limit.
    explicit Frame(const RenderOptions& options)
        : ansi_(options.ansi),
          escapesTakeColumns_(options.ansi && options.escapesTakeColumns),
          maxColumns_(options.columns > 1 ? static_cast<std::size_t>(options.columns - 1) : 0),
          maxLines_(options.rows > 1 ? static_cast<std::size_t>(options.rows - 1) : 0) {
        if (ansi_) text_ = kHome;
    }
    // Text with an optional attribute; attributes vanish in plain mode. The
    // line is laid out when it ends.
    Frame& Put(std::string text, const char* attribute = nullptr) {
        if (!Full()) pieces_.push_back({std::move(text), ansi_ ? attribute : nullptr});
        return *this;
    }
    // Text beyond the column limit is dropped. Where escapes take columns
    // (Wine), the attributes, their resets and the line's closing clear
    // need room as well; a line whose text would lose characters to them is
    // drawn without its attributes instead, since the text matters more.
    void EndLine() {
        if (Full()) return;
        std::size_t column = 0, reserve = 0, visible = 0, overhead = 0;
        if (escapesTakeColumns_) {
            if (lines_ == 0) column = std::strlen(kHome);
            reserve = std::strlen(kClearLine);
            for (const Piece& p : pieces_) {
                visible += p.text.size();
                if (p.attribute) overhead += std::strlen(p.attribute) + std::strlen(kReset);
            }
        }
        // Take 80 columns where escapes count, and a first line of one bold piece: home takes 3,
        // bold and reset 8, the closing clear 3, so 65 of the 79 columns remain, and a longer text
        // loses its attributes. Where escapes cost nothing, all four terms are 0 and attributes
        // stay.
        bool attributes = maxColumns_ == 0 || column + visible + overhead + reserve <= maxColumns_;
        for (const Piece& p : pieces_) {
            const char* attribute = attributes ? p.attribute : nullptr;
            std::string text = p.text;
            std::size_t cost = escapesTakeColumns_ && attribute ? std::strlen(attribute) + std::strlen(kReset) : 0;
            if (maxColumns_ > 0) {
                std::size_t used = column + cost + reserve;
                // The comparison keeps the unsigned subtraction from wrapping when the line is
                // already full. A 10-byte piece at column 75 of 79, with no escape cost, is cut to
                // 4 bytes.
                std::size_t room = used < maxColumns_ ? maxColumns_ - used : 0;
                if (text.size() > room) text.resize(room);
            }
            if (text.empty()) continue;
            column += text.size() + cost;
            if (attribute) {
                text_ += attribute;
                text_ += text;
                text_ += kReset;
            } else {
                text_ += text;
            }
        }
        pieces_.clear();
        // Clearing the line's rest removes what a longer earlier frame left.
        if (ansi_) text_ += kClearLine;
        text_ += '\n';
        ++lines_;
    }
    // The last line clears everything below instead of only its own rest,
    // so that the frame ends with its line end: Wine's console counts the
    // bytes after the last line end as the next frame's first columns.
    std::string Finish() {
        const std::string lastClear = std::string(kClearLine) + "\n";
        // Both clear sequences are 3 bytes long, so the swap leaves the last line's width as
        // EndLine computed it. The other branch serves a frame without any lines.
        if (ansi_ && text_.size() >= lastClear.size() &&
            text_.compare(text_.size() - lastClear.size(), lastClear.size(), lastClear) == 0)
            text_.replace(text_.size() - lastClear.size(), lastClear.size(), std::string(kClearBelow) + "\n");
        else if (ansi_)
            text_ += kClearBelow;
        return text_;
    }

private:
    bool Full() const { return maxLines_ > 0 && lines_ >= maxLines_; }

    bool ansi_;
    bool escapesTakeColumns_;
    std::size_t maxColumns_;
    std::size_t maxLines_;
    struct Piece {
        std::string text;
        // Not owned: the pointer must stay valid until EndLine, as the constants above do. Null
        // means plain text.
        const char* attribute;
    };
    std::vector<Piece> pieces_;  // of the line being built
    std::size_t lines_ = 0;
    std::string text_;
};

// Names and texts come from the device and may hold anything; control bytes
// would wreck the screen.
std::string Printable(const std::string& text) {
    std::string out;
    // Each byte of a multi-byte UTF-8 character becomes its own question mark, so a two-byte
    // letter shows as two.
    for (unsigned char c : text) out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

std::string Signed(double value, int width, int decimals) {
    if (!std::isfinite(value)) return Format("%*s", width, std::isnan(value) ? "nan" : (value > 0 ? "+inf" : "-inf"));
    // No "-0.000" for values that round to zero.
    double scale = std::pow(10.0, decimals);
    // With 3 decimals, -0.0004 scales to -0.4 and rounds to zero, so it prints as +0.000; -0.0006
    // rounds to -1 and keeps its sign.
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
    // Any nonzero value counts as connected; one other than 1 is printed as the number itself.
    if (d.connected)
        f.Put(d.connected == 1 ? " yes" : Format("%4u", d.connected), kGreen);
    else
        f.Put("  no", kRed);
    f.Put(Format(" %3d", d.degreeOfFreedom)).Put(" ").Put(Battery(d.battery));
    if (d.pose.valid) {
        f.Put(" ")
            .Put(Signed(d.pose.position.x, 7, 3))
            .Put(" ")
            .Put(Signed(d.pose.position.y, 7, 3))
            .Put(" ")
            .Put(Signed(d.pose.position.z, 7, 3))
            .Put(" ")
            .Put(Signed(d.pose.orientation.yaw, 7, 1))
            .Put(" ")
            .Put(Signed(d.pose.orientation.pitch, 6, 1))
            .Put(" ")
            .Put(Signed(d.pose.orientation.roll, 6, 1));
    } else {
        f.Put(Format(" (waiting for a pose of origin %d)", view.origin), kDim);
    }
    f.EndLine();
}

void InputLine(Frame& f, const DeviceView& d, int index) {
    f.Put(Format("%-13s", DeviceName(index)));
    for (std::size_t i = 0; i < kButtonCount; ++i) {
        // Two-digit ids get a two-column mark, to stand under their numbers in the heading that
        // RenderDashboard writes.
        int width = kButtonIds[i] >= 10 ? 2 : 1;
        f.Put(" ");
        if (d.buttons[i])
            f.Put(Format("%*s", width, "#"), kInverse);
        else
            f.Put(Format("%*s", width, "."));
    }
    f.Put(" ");
    for (std::size_t i = 0; i < kAnalogCount; ++i) {
        f.Put(" ");
        if (d.touches[i])
            f.Put(" #", kInverse);
        else
            f.Put(" .");
    }
    for (std::size_t i = 0; i < kAnalogCount; ++i)
        f.Put("  ").Put(Signed(d.axes[i].x, 5, 2)).Put(" ").Put(Signed(d.axes[i].y, 5, 2));
    f.EndLine();
}

// The first bytes of a payload; the JSON output has all 28.
std::string Payload(const std::uint8_t* bytes, std::size_t length) {
    // 20 bytes make 40 digits, 4 spaces and the closing dots, 47 characters. With the 27 that an
    // event line normally puts in front, that is 74, within the 79 of an 80-column terminal.
    const std::size_t shown = 20;
    std::string text;
    for (std::size_t i = 0; i < length && i < shown; ++i) {
        if (i && i % 4 == 0) text += ' ';
        text += Format("%02x", bytes[i]);
    }
    if (length > shown) text += " ..";
    return text;
}

}  // namespace

// The section heights are fixed: title 1, hint 1, devices 4 and a blank, inputs 4, models 1 and a
// blank, events 6, texts 4. That is 23 lines, exactly what a 24-row terminal allows; one more
// would push the last text slot off.
std::string RenderDashboard(const MonitorView& view, const RenderOptions& options) {
    Frame f(options);
    f.Put("korrin-monitor", kBold)
        .Put(Format("  %s  origin %d  up %.1f s  state changes %.0f/s (%llu)", view.target.c_str(), view.origin,
                    view.uptime, view.changesPerSecond, static_cast<unsigned long long>(view.changes)));
    f.EndLine();
    if (options.quitHint) {
        f.Put("Ctrl+C quits", kDim);
        f.EndLine();
    }

    f.Put(Format("%-13s%4s %3s %7s %7s %7s %7s %7s %6s %6s", "DEVICE", "CONN", "DOF", "BATTERY", "x", "y", "z", "yaw",
                 "pitch", "roll"),
          kBold);
    f.EndLine();
    for (int i = 0; i < kDeviceCount; ++i) DeviceLine(f, view, i);
    f.EndLine();

    f.Put(Format("%-13s%-26s%-7s%-13s%s", "", " buttons", " touch", "   axis 16", "   axis 17"), kBold);
    f.EndLine();
    f.Put(Format("%-13s%s", "INPUTS", " 0 1 2 3 4 5 6 7 8 9 16 17  16 17      x     y      x     y"), kBold);
    f.EndLine();
    for (int i = 1; i < kDeviceCount; ++i) InputLine(f, view.sample.devices[i], i);
    f.Put(Format("%-13s", "MODELS"), kBold);
    for (int i = 1; i < kDeviceCount; ++i) {
        const std::string& name = view.sample.devices[i].renderModelName;
        f.Put(Format("%s%d: ", i > 1 ? "  " : " ", i - 1)).Put(name.empty() ? "-" : Printable(name));
    }
    f.EndLine();
    f.EndLine();

    f.Put(Format("EVENTS (%llu so far, newest last)", static_cast<unsigned long long>(view.eventsTotal)), kBold);
    f.EndLine();
    // With 8 kept events the first shown is index 3, so indices 3 to 7 fill the five slots; with 5
    // or fewer it starts at 0.
    std::size_t firstEvent = view.events.size() > kShownEvents ? view.events.size() - kShownEvents : 0;
    for (std::size_t i = 0; i < kShownEvents; ++i) {
        if (firstEvent + i < view.events.size()) {
            const EventEntry& e = view.events[firstEvent + i];
            f.Put(Format("  %8.2f s  type %6d  %s", e.time, e.type, Payload(e.payload, sizeof e.payload).c_str()));
        }
        // An unused slot still ends its line, so the sections below do not move as events arrive.
        f.EndLine();
    }

    f.Put(Format("LIBRARY TEXTS (%llu so far, newest last)", static_cast<unsigned long long>(view.textsTotal)), kBold);
    f.EndLine();
    std::size_t firstText = view.texts.size() > kShownTexts ? view.texts.size() - kShownTexts : 0;
    for (std::size_t i = 0; i < kShownTexts; ++i) {
        if (firstText + i < view.texts.size()) {
            const TextEntry& t = view.texts[firstText + i];
            f.Put(Format("  %8.2f s  ", t.time));
            // The count goes before the text, where the width limit reaches it last.
            if (t.count > 1) f.Put(Format("%llux ", static_cast<unsigned long long>(t.count)), kBold);
            f.Put(Printable(t.text));
        }
        f.EndLine();
    }
    return f.Finish();
}

}  // namespace krnmon
