// korrin-monitor: a host application that shows a device's live state.
// It loads the library like any host and reads everything through the
// public queries.
#include "Korrin_Simulator.h"

#include "cli_checks.h"
#include "dashboard.h"
#include "host.h"
#include "library_texts.h"
#include "model.h"
#include "platform/clock.h"
#include "recording.h"
#include "snapshot_json.h"
#include "startup_codes.h"
#include "stop_signal.h"
#include "terminal.h"
#include "ui_page.h"
#include "ui_server.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

// ThreadSanitizer counts closing a descriptor as a write to it. The
// library's shut-down closes the socket its receive thread is blocked on, on
// purpose (that is what wakes it); only reports that involve that close are
// silenced, and only in a build with the sanitizer.
extern "C" const char* __tsan_default_suppressions() { return "race:krn::SocketClose\n"; }

namespace {

constexpr int kExitRecordFile = 6;

struct Options {
    krnmon::Target target;
    std::int32_t origin = 0;
    bool once = false;
    bool json = false;
    std::string record;
    double duration = 0;  // 0: until Ctrl+C
    std::string ui;       // [IP:]PORT of the browser page, or empty
};

class Clock {
public:
    Clock() : start_(krn::MonotonicNanoseconds()) {}
    double Seconds() const { return static_cast<double>(krn::MonotonicNanoseconds() - start_) / 1e9; }

private:
    std::uint64_t start_;
};

void Error(const std::string& text) { std::fprintf(stderr, "korrin-monitor: %s\n", text.c_str()); }

// Everything the monitor keeps between samples.
class Monitor {
public:
    Monitor(const Options& options, krnrec::Writer* record) : options_(options), record_(record) {
        view_.target = krnmon::DescribeTarget(options.target);
        view_.origin = options.origin;
        // A value that can't be the requested origin marks "nothing copied
        // yet", since the library fills in only records of that origin.
        for (PoseRecord& pose : poses_) pose.originModel = options.origin ^ 1;
    }

    // One sample of every query, the queued events and texts. True when the
    // state differs from the previous sample.
    bool Step() {
        double now = clock_.Seconds();
        krnmon::Sample sample = krnmon::ReadSample(options_.origin, poses_);
        ++view_.samples;
        bool changed = view_.samples == 1 || !krnmon::SameSample(sample, view_.sample);
        if (changed) {
            lastChange_ = now;
            view_.sample = sample;
            if (view_.samples > 1) {
                ++view_.changes;
                rate_.Add(now);
            }
        }
        bool recorded = false;
        EventRecord record;
        while (KRN_PollEventQueue_S(&record)) {
            krnmon::EventEntry event;
            event.time = now;
            event.type = record.type;
            std::memcpy(event.payload, record.payload, sizeof event.payload);
            view_.AddEvent(event);
            if (record_) {
                // Each event rides on a line of its own, with the state
                // read with it, so that a replay hands each one out once.
                SimulatorState state = krnmon::StateOf(sample, poses_);
                state.eventPending = 1;
                state.event = record;
                Record(now, state);
                recorded = true;
            }
        }
        if (record_ && changed && !recorded) Record(now, krnmon::StateOf(sample, poses_));
        TakeTexts(now);
        view_.uptime = now;
        view_.changesPerSecond = rate_.PerSecond(now);
        return changed;
    }

    void TakeTexts(double now) {
        for (std::string& text : krnmon::TakeTexts()) {
            if (text == "receive thread Quit!") loopEnded_ = true;
            view_.AddText({now, std::move(text)});
        }
    }

    bool AllPosesArrived() const {
        for (const krnmon::DeviceView& d : view_.sample.devices)
            if (!d.pose.valid) return false;
        return true;
    }

    bool LoopEnded() const { return loopEnded_; }
    // Milliseconds since the state read through the library last changed:
    // the age of the latest reply while the device's state moves.
    double UnchangedMs() const {
        return lastChange_ < 0 ? std::numeric_limits<double>::quiet_NaN() : (clock_.Seconds() - lastChange_) * 1000;
    }
    const krnmon::MonitorView& View() const { return view_; }
    double Seconds() const { return clock_.Seconds(); }

private:
    void Record(double now, const SimulatorState& state) {
        krnrec::Exchange e;
        e.time = now;
        e.origin = options_.origin;
        e.SetState(state);
        record_->Write(e);
    }

    Options options_;
    krnrec::Writer* record_;
    Clock clock_;
    PoseRecord poses_[3] = {};
    krnmon::MonitorView view_;
    krnmon::RateCounter rate_;
    bool loopEnded_ = false;
    double lastChange_ = -1;
};

int RunOnce(Monitor& monitor, const Options& options) {
    // A new origin is only requested by the first pose query; the records
    // for it come with a later reply.
    // Start-up may return while the library is still handing the first
    // reply's event text to this program, before the event is queued: a
    // few cycles more, so that the snapshot has it.
    double earliest = monitor.Seconds() + 0.05;
    double deadline = monitor.Seconds() + 3.0;
    do {
        monitor.Step();
        if (monitor.AllPosesArrived() && monitor.Seconds() >= earliest) break;
        krn::SleepMilliseconds(5);
    } while (monitor.Seconds() < deadline);
    if (options.json)
        krnterm::Write(krnmon::SnapshotText(monitor.View()));
    else {
        krnmon::RenderOptions render;
        render.ansi = false;
        render.quitHint = false;
        krnterm::Write(krnmon::RenderDashboard(monitor.View(), render));
    }
    return 0;
}

int RunDashboard(Monitor& monitor, const Options& options, krnmon::MonitorPage* page) {
    // On a terminal the dashboard is redrawn in place about 30 times a
    // second; into a pipe or file a plain frame goes once a second.
    bool interactive = krnterm::OutputIsTerminal();
    const double frameInterval = interactive ? 1.0 / 30 : 1.0;
    if (interactive) krnterm::Prepare();
    const bool escapesTakeColumns = krnterm::EscapesTakeColumns();
    double nextFrame = 0;
    double nextPage = 0;
    bool outputBroken = false;
    while (!krncli::StopRequested() && !outputBroken) {
        monitor.Step();
        double now = monitor.Seconds();
        if (options.duration > 0 && now >= options.duration) break;
        if (page && now >= nextPage) {
            page->Publish(monitor.View(), monitor.UnchangedMs());
            nextPage = now + 1.0 / 60;
        }
        if (now >= nextFrame) {
            krnmon::RenderOptions render;
            render.ansi = interactive;
            // Asked every frame: the window may have been resized.
            if (interactive) krnterm::Size(&render.columns, &render.rows);
            render.escapesTakeColumns = escapesTakeColumns;
            // Wine's console also scrolls on reaching the last row: keep one
            // free. (A line of exactly its width does not wrap there.)
            if (escapesTakeColumns && render.rows > 0) --render.rows;
            std::string frame = krnmon::RenderDashboard(monitor.View(), render);
            krnterm::Write(interactive ? frame : frame + "\n");
            nextFrame += frameInterval;
            if (nextFrame < now) nextFrame = now + frameInterval;
        }
        // Sampled far more often than drawn, so that the change count sees
        // every reply (one per cycle of about 6 ms).
        krn::SleepMilliseconds(1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string address;
    CLI::App app{"korrin-monitor: shows the live state of a Korrin device (headset and two controllers)."};
    app.footer(
        "Exit status: 0 when it ended normally, 1 to 5 the library's start-up result (explained on standard error), "
        "6 when the record file can't be written, 100 and above for a bad command line.");
    auto* usb = app.add_flag("--usb", options.target.usb, "reach the device over USB through the debug bridge (adb)");
    auto* addressOption =
        app.add_option("--address", address, "reach the device over the network at this IPv4 address (port 8000)")
            ->type_name("IP")
            ->check(krncli::DeviceAddress());
    usb->excludes(addressOption);
    app.add_option("--origin", options.origin, "pose origin to ask the device for")->default_val(0);
    auto* once = app.add_flag("--once", options.once, "take one snapshot, print it and exit");
    app.add_flag("--json", options.json, "with --once: print the snapshot as JSON")->needs(once);
    app.add_option("--record", options.record,
                   "record every state change and event to FILE (the format: docs/RECORDING.md in a release, "
                   "tools/devicesim/RECORDING.md in the sources)")
        ->type_name("FILE");
    app.add_option("--ui", options.ui,
                   "serve the browser page (live 3D view and plots) on [IP:]PORT; IP 127.0.0.1 unless given")
        ->type_name("[IP:]PORT");
    app.add_option("--duration", options.duration, "stop by itself after SECONDS")
        ->type_name("SECONDS")
        ->check(krncli::Above(0));
    krncli::AddVersionFlag(app, "korrin-monitor");
    int exitCode = 0;
    if (!krncli::Parse(app, "korrin-monitor", argc, argv, &exitCode)) return exitCode;
    if (!options.target.usb && addressOption->count() == 0)
        return app.exit(krncli::Missing(
            "say where the device is: --usb (over USB, through the debug bridge adb) or --address IP (over the "
            "network, e.g. --address 192.168.1.20; the port is always 8000)"));
    options.target.address = address;

    krnrec::Writer writer;
    krnrec::Writer* record = nullptr;
    if (!options.record.empty()) {
        krnrec::Header header;
        header.tool = std::string("korrin-monitor ") + KRN_TOOLS_VERSION;
        header.created = krnrec::NowTimestamp();
        header.source = krnrec::Source::Host;
        header.from = krnmon::DescribeTarget(options.target);
        std::string why;
        if (!writer.Open(options.record, header, &why)) {
            Error("can't write the record file " + options.record + " (" + why + ")");
            return kExitRecordFile;
        }
        record = &writer;
    }

    std::string uiIp;
    std::uint16_t uiPort = 0;
    if (!options.ui.empty()) {
        std::string error;
        if (!krnui::ParseUiAddress(options.ui, &uiIp, &uiPort, &error)) return app.exit(CLI::ValidationError(error));
    }

    krncli::InstallStopHandlers();
    krnmon::CaptureLibraryTexts();
    std::int32_t result = KRN_Init_S(options.target.usb ? KRN_MODE_USB : KRN_MODE_NETWORK, address.c_str());
    if (result != KRN_INIT_OK) {
        for (const krnmon::TextRun& run : krnmon::CountRepeats(krnmon::TakeTexts()))
            Error("library: " + krnmon::DescribeRun(run));
        Error("start-up failed with result " + std::to_string(result) + ": " +
              krnmon::ExplainStartup(result, options.target));
        // After "no reply" the library's sync loop still runs; ending the
        // session is what stops it.
        KRN_Quit_S();
        return result;
    }

    Monitor monitor(options, record);
    std::unique_ptr<krnmon::MonitorPage> page;
    if (!options.ui.empty() && !options.once) {
        page = std::make_unique<krnmon::MonitorPage>(monitor.View().target);
        std::string error;
        if (!page->Start(uiIp, uiPort, &error)) {
            Error(error);
            page.reset();
        } else {
            // On standard error, so that the dashboard keeps its screen.
            std::fprintf(stderr, "korrin-monitor: page at %s\n", page->Url().c_str());
            if (uiIp.rfind("127.", 0) != 0) {
                std::fprintf(stderr,
                             "korrin-monitor: the page is served beyond loopback: anyone who reaches %s can see what "
                             "the host reads; a page's address must name one of: %s\n",
                             uiIp == "0.0.0.0" ? "this machine" : uiIp.c_str(), page->AllowedHosts().c_str());
            }
            std::fflush(stderr);
        }
    }
    int status = options.once ? RunOnce(monitor, options) : RunDashboard(monitor, options, page.get());
    if (page) page->Stop();

    KRN_Quit_S();
    // The loop ends on its own after the session; give it a moment so that
    // its last text is seen and the process doesn't exit under it.
    double until = monitor.Seconds() + 1.0;
    while (!monitor.LoopEnded() && monitor.Seconds() < until) {
        monitor.TakeTexts(monitor.Seconds());
        krn::SleepMilliseconds(5);
    }
    krnterm::Restore();
    if (!options.once) {
        const krnmon::MonitorView& view = monitor.View();
        std::fprintf(stderr, "korrin-monitor: ended after %.1f s: %llu state changes, %llu events\n", view.uptime,
                     static_cast<unsigned long long>(view.changes), static_cast<unsigned long long>(view.eventsTotal));
    }
    writer.Close();
    return status;
}
