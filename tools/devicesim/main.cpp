// korrin-devicesim: answers the library's sync requests as a device would,
// playing a scenario (a JSON file, or the built-in one).
#include "adb_emulator.h"
#include "cli_checks.h"
#include "control_api.h"
#include "faults.h"
#include "netio.h"
#include "proxy.h"
#include "recording.h"
#include "replay.h"
#include "replay_playback.h"
#include "scenario.h"
#include "server.h"
#include "stop_signal.h"
#include "ui_page.h"
#include "ui_server.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Exit codes besides 0 and CLI11's own for bad usage.
constexpr int kExitScenario = 1;
// Also for what is found wrong after CLI11 has accepted the command line: fault options that don't
// fit together, or a bad address.
constexpr int kExitUsage = 2;
// Covers whatever fails to start: the server, the recording proxy, the adb emulator, the control
// API or the page.
constexpr int kExitListen = 3;

// One lock for stdout and stderr. The log callbacks handed to the server and its helpers end in
// Line as well, so whole lines come out whichever thread writes them.
std::mutex outputMutex;

void Line(std::FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> guard(outputMutex);
    std::fprintf(stream, "%s\n", text.c_str());
    // Into a pipe stdout is normally buffered in blocks; the flush lets a script see each line,
    // such as the one with the port, at once.
    std::fflush(stream);
}

bool ParseListen(const std::string& text, std::string* ip, std::uint16_t* port, std::string* error) {
    std::size_t colon = text.rfind(':');
    *ip = colon == std::string::npos ? text : text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string digits = text.substr(colon + 1);
        char* end = nullptr;
        unsigned long value = std::strtoul(digits.c_str(), &end, 10);
        // strtoul stops at the first character that is no digit, so "80x" leaves end on the x. An
        // empty text leaves end on the terminator and would pass as 0, hence its own test. The
        // range is checked before the cast, which would otherwise turn 65536 into port 0.
        if (digits.empty() || *end != '\0' || value > 65535) {
            *error = "--listen: not a port: \"" + digits + "\"";
            return false;
        }
        *port = static_cast<std::uint16_t>(value);
    }
    // "localhost" is what people type; host names are otherwise not looked
    // up, so that the address listened on is the one the user sees.
    if (ip->empty() || *ip == "localhost") *ip = "127.0.0.1";
    if (!krncli::IsIpv4(*ip)) {
        *error = "--listen: \"" + *ip + "\" is not an IPv4 address (four numbers 0 to 255 with dots, or localhost)";
        return false;
    }
    return true;
}

// Counts by kind in the order FaultPlan::Decide tries them, from the end of the table down. Each
// entry brings its own leading space, so the result can be appended straight to a word.
std::string FaultSummary(const devsim::ServerStats& s) {
    using devsim::FaultKind;
    std::string out;
    for (int k = devserver::kFaultKinds - 1; k >= 0; --k) {
        if (devserver::kFaultTable[k].fault == FaultKind::None) continue;
        out += std::string(" ") + devserver::kFaultTable[k].name + " " + std::to_string(s.faults[k]);
    }
    return out;
}

// --forward IP[:PORT] --record FILE: the recording proxy, until Ctrl+C or
// the duration.
int RunRecordingProxy(devsim::ProxyOptions options, const std::string& record, double duration, bool quiet) {
    devsim::RecordingProxy proxy(options);
    std::string error;
    // Installed before Start, so that a Ctrl+C during startup is already noted when the loop first
    // looks.
    krncli::InstallStopHandlers();
    if (!proxy.Start(record, &error)) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitListen;
    }
    if (!quiet) {
        Line(stdout, "korrin-devicesim: recording " + options.deviceIp + ":" + std::to_string(options.devicePort) +
                         " into " + record + " for hosts on " + options.ip + ":" + std::to_string(proxy.Port()) +
                         "; Ctrl+C stops");
    }
    std::uint64_t started = netio::NowNanoseconds();
    std::uint64_t nextReport = started + 1000000000ull;
    while (!krncli::StopRequested()) {
        // A stop request or the end of the duration is noticed at the next wake-up, so about 50 ms
        // late at most.
        netio::SleepMilliseconds(50);
        std::uint64_t now = netio::NowNanoseconds();
        // Tested before the quiet check below, because a quiet run has to end on time too.
        if (duration > 0 && static_cast<double>(now - started) / 1e9 >= duration) break;
        if (now < nextReport || quiet) continue;
        // Counted from now and not from the previous due time, so a stall is followed by one
        // report and not by a burst of overdue ones.
        nextReport = now + 1000000000ull;
        devsim::ProxyStats s = proxy.Stats();
        std::string line =
            "[rec " + std::to_string((now - started) / 1000000000ull) + " s] exchanges " + std::to_string(s.exchanges);
        for (krnrec::Outcome o : {krnrec::Outcome::Reply, krnrec::Outcome::Refused, krnrec::Outcome::Reset,
                                  krnrec::Outcome::Short, krnrec::Outcome::Silent}) {
            line += std::string("  ") + krnrec::OutcomeName(o) + " " + std::to_string(s.outcomes[static_cast<int>(o)]);
        }
        Line(stdout, line);
    }
    // Stopped before the last Stats call, so the total printed includes exchanges that finished
    // during the stop.
    proxy.Stop();
    if (!quiet) Line(stdout, "korrin-devicesim: recorded " + std::to_string(proxy.Stats().exchanges) + " exchanges");
    return 0;
}

// The events dropped since the start because no host asked within a
// second of their time, when there are any.
std::string DroppedNote(const devsim::ServerStats& s) {
    if (s.eventsDropped == 0) return "";
    return "  dropped " + std::to_string(s.eventsDropped) + " (no host asked)";
}

// p.loops counts completed passes, so the first pass shows no loop number and p.loops = 1 prints
// "loop 2". Paused takes precedence over ended. The temporary strings behind c_str() live until
// the end of the whole snprintf statement, and a text too long for the buffer is cut, not overrun.
std::string ReplayStatus(const devsim::ReplayPosition& p) {
    char line[160];
    std::snprintf(line, sizeof line, "[replay %7.1f / %.1f s] exchange %zu of %zu%s%s", p.time, p.length, p.exchange,
                  p.exchanges, p.loops ? ("  loop " + std::to_string(p.loops + 1)).c_str() : "",
                  p.paused ? "  PAUSED" : (p.ended ? "  at the end, holding the last reply" : ""));
    return line;
}

// One address a server of this process listens on, and the option that
// names it.
struct Endpoint {
    const char* option;
    std::string ip;
    std::uint16_t port;
};

// Two servers given one address: the second would fail to listen only once
// the first is served, and a script that waits for the first one's line
// would reach a process on its way out. Empty when each has its own (port 0
// picks a free one; 0.0.0.0 takes the port on every address).
std::string SharedAddressProblem(const std::vector<Endpoint>& endpoints) {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        for (std::size_t j = i + 1; j < endpoints.size(); ++j) {
            const Endpoint& a = endpoints[i];
            const Endpoint& b = endpoints[j];
            if (a.port == 0 || a.port != b.port || (a.ip != b.ip && a.ip != "0.0.0.0" && b.ip != "0.0.0.0")) continue;
            std::string port = std::to_string(a.port);
            std::string both = std::string(a.option) + " and " + b.option + " both name " +
                               (a.ip == b.ip ? a.ip + ":" + port : "port " + port + " (" + a.ip + ", " + b.ip + ")");
            if (std::string(a.option) == "--ui" && std::string(b.option) == "--control")
                return both +
                       ": the page serves the control API too, under /api/; give --ui alone, or --control a "
                       "port of its own";
            return both + ": give each a port of its own";
        }
    }
    return "";
}

// Everything the command line says.
struct Options {
    // Empty plays the built-in scenario.
    std::string scenarioFile;
    std::string listen = "127.0.0.1:8000";
    double duration = 0;
    double timeScale = 1;
    double startAt = 0;
    // Zero is a valid floor height, so the value alone can't tell whether the option was given.
    bool floorHeightGiven = false;
    double floorHeight = 0;
    // Empty means that the page or the control API is not served.
    std::string ui, controlAddress;
    bool quiet = false, check = false, printDefault = false, stepped = false;
    devsim::FaultOptions faults;
    // Recording and replay.
    std::string forward, record, replay, exportScenario;
    bool loop = false;
    double speed = 1;
    bool adbEmulator = false;
    std::uint16_t adbPort = 5555;
};

// Fills `o` from the command line; false, with the exit code CLI11 gives
// (after --help, --version or a usage error), when the program is to end.
bool ParseCommandLine(int argc, char** argv, Options& o, int* exitCode) {
    CLI::App app{
        "korrin-devicesim: a device-side server for the Korrin Simulator library. It answers every sync "
        "request with the state of a simulated headset and two controllers, played from a scenario."};
    // Same parsing on both OSes: "/path" is a file name, not an option.
    app.allow_windows_style_options(false);
    app.add_option("scenario,-s,--scenario", o.scenarioFile,
                   "Scenario file (JSON); without one the built-in scenario plays");
    app.add_option("--listen", o.listen,
                   "Address and port to listen on (port 0 picks a free one); beyond loopback only when named here")
        ->default_str("127.0.0.1:8000");
    app.add_option("--duration", o.duration, "Stop by itself after this many seconds (0: run until Ctrl+C)")
        ->check(krncli::AtLeast(0));
    auto* floorOption =
        app.add_option("--floor-height", o.floorHeight,
                       "Metres by which origin 1 lifts positions (overrides the scenario's floorHeight)");
    app.add_option("--time-scale", o.timeScale, "Scenario seconds per second")
        ->check(krncli::Above(0))
        ->default_str("1");
    app.add_option("--start-at", o.startAt, "Scenario time at the start, seconds")
        ->check(krncli::AtLeast(0))
        ->default_str("0");
    app.add_option("--ui", o.ui,
                   "Serve the browser page (live 3D view and control panel) on [IP:]PORT; IP 127.0.0.1 unless given")
        ->type_name("[IP:]PORT");
    app.add_option("--control", o.controlAddress,
                   "Serve the HTTP control API (docs/CONTROL.md) on [IP:]PORT; IP 127.0.0.1 unless given")
        ->type_name("[IP:]PORT");
    app.add_flag("--stepped", o.stepped, "The clock stands still and moves only by the step control message");
    app.add_flag("-q,--quiet", o.quiet, "No report once a second and no notes about refused exchanges");
    app.add_flag("--check", o.check, "Only check the scenario, report and exit");
    app.add_flag("--print-default", o.printDefault, "Print the built-in scenario as JSON and exit");

    devsim::FaultOptions& faults = o.faults;
    auto* f = app.add_option_group("Fault injection",
                                   "Shares are 0 to 1 of the exchanges; decisions are repeatable under --seed");
    for (int k = devserver::kFaultKinds - 1; k >= 0; --k) {
        const devserver::FaultKindInfo& kind = devserver::kFaultTable[k];
        if (kind.share) f->add_option(std::string("--fault-") + kind.name, faults.shares[k], kind.share);
    }
    f->add_option("--hang-ms", faults.plans.hangMs,
                  "How long a hanging exchange holds the connection; 0 until the peer closes")
        ->default_str("1000");
    f->add_option("--piece-delay-ms", faults.plans.pieceDelayMs, "Pause between the pieces of a reply")
        ->default_str("1");
    f->add_option("--pause-at", faults.pauseAt, "Seconds after the start at which the server stops answering")
        ->check(krncli::AtLeast(0));
    f->add_option("--pause-for", faults.pauseFor, "How many seconds the pause lasts")->check(krncli::Above(0));
    f->add_option("--seed", faults.seed, "Seed of the fault decisions")->default_str("1");

    auto* r = app.add_option_group("Recording and replay",
                                   "See docs/RECORDING.md in a release, tools/devicesim/RECORDING.md in the sources");
    auto* forwardOption =
        r->add_option(
             "--forward", o.forward,
             "Record a real device at IP[:PORT] (port 8000 by default): hosts connect here, the device answers")
            ->type_name("IP[:PORT]");
    auto* recordOption =
        r->add_option("--record", o.record, "With --forward: the recording to write")->type_name("FILE");
    auto* replayOption =
        r->add_option("--replay", o.replay, "Serve a recording's replies at their recorded pace")->type_name("FILE");
    r->add_flag("--loop", o.loop, "With --replay: start over at the end instead of holding the last reply");
    r->add_option("--speed", o.speed, "With --replay: recording seconds per second")
        ->check(krncli::Above(0))
        ->default_str("1");
    auto* exportOption = r->add_option("--export-scenario", o.exportScenario,
                                       "With --replay: write the recording as a scenario (keyframes) and exit")
                             ->type_name("OUT.json");
    forwardOption->needs(recordOption);
    recordOption->needs(forwardOption);
    forwardOption->excludes(replayOption);
    exportOption->needs(replayOption);
    auto* adbOption =
        app.add_option(
               "--adb-emulator", o.adbPort,
               "Also appear to the debug bridge (adb) as an emulator on this adb port (odd; 5555 gives emulator-5554)")
            ->expected(0, 1)
            ->default_str("5555")
            ->type_name("[PORT]");

    krncli::AddVersionFlag(app, "korrin-devicesim");
    if (!krncli::Parse(app, "korrin-devicesim", argc, argv, exitCode)) return false;
    o.floorHeightGiven = floorOption->count() > 0;
    o.adbEmulator = adbOption->count() > 0;
    return true;
}

// --forward IP[:PORT] --record FILE: hosts connect here, a real device
// answers, and the exchanges are recorded.
int RunProxy(const Options& o) {
    devsim::ProxyOptions proxy;
    // Set before ParseListen, which changes the port only when the address names one.
    proxy.devicePort = 8000;
    std::string error;
    if (!ParseListen(o.forward, &proxy.deviceIp, &proxy.devicePort, &error) ||
        !ParseListen(o.listen, &proxy.ip, &proxy.port, &error)) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitUsage;
    }
    proxy.tool = std::string("korrin-devicesim ") + KRN_TOOLS_VERSION;
    // With --quiet the callback stays empty.
    if (!o.quiet) proxy.log = [](const std::string& text) { Line(stderr, "korrin-devicesim: " + text); };
    return RunRecordingProxy(proxy, o.record, o.duration, o.quiet);
}

// Loads the recording of --replay, saying its warnings; false, said, when
// it is refused.
bool LoadReplayRecording(const Options& o, krnrec::Recording* recording) {
    try {
        *recording = krnrec::LoadRecording(o.replay);
    } catch (const krnrec::RecordingError& e) {
        Line(stderr, std::string("korrin-devicesim: recording refused: ") + e.what());
        return false;
    }
    // Warnings are printed even with --quiet, which silences only the reports and notes.
    for (const std::string& warning : recording->warnings) Line(stderr, "korrin-devicesim: warning: " + warning);
    return true;
}

// --replay FILE --export-scenario OUT.json: writes the recording as a
// scenario and ends.
int RunExport(const Options& o) {
    krnrec::Recording recording;
    if (!LoadReplayRecording(o, &recording)) return kExitScenario;
    // Binary mode keeps the line ends as the exporter wrote them on each OS.
    std::ofstream out(o.exportScenario, std::ios::binary | std::ios::trunc);
    try {
        out << devsim::ExportScenario(recording, o.replay);
    } catch (const krnrec::RecordingError& e) {
        Line(stderr, std::string("korrin-devicesim: recording refused: ") + e.what());
        return kExitScenario;
    }
    // The one check of the output. A failed open leaves the stream in a failed state that flush
    // reports too, and flushing brings out write errors, such as a full disk, that buffering would
    // hide until the destructor.
    if (!out.flush()) {
        Line(stderr, "korrin-devicesim: can't write " + o.exportScenario);
        return kExitScenario;
    }
    if (!o.quiet) Line(stdout, "korrin-devicesim: wrote the scenario " + o.exportScenario);
    return 0;
}

// --adb-emulator [PORT]: the running server also appears to the debug
// bridge as an emulator. Null, said, when it can't start.
std::unique_ptr<devsim::AdbEmulator> StartAdbEmulator(const Options& o, const std::string& serverIp,
                                                      std::uint16_t serverPort) {
    devsim::AdbEmulatorOptions adb;
    adb.port = o.adbPort;
    adb.deviceIp = serverIp == "0.0.0.0" ? "127.0.0.1" : serverIp;
    // The port the server really got, which differs from the one asked for when that was 0.
    adb.devicePort = serverPort;
    adb.adbServerPort = devsim::AdbEmulator::AdbServerPortFromEnvironment();
    if (!o.quiet) adb.log = [](const std::string& text) { Line(stderr, "korrin-devicesim: " + text); };
    auto emulator = std::make_unique<devsim::AdbEmulator>(adb);
    std::string error;
    if (!emulator->Start(&error)) {
        Line(stderr, "korrin-devicesim: " + error);
        return nullptr;
    }
    if (!o.quiet)
        Line(stdout, "korrin-devicesim: appears to adb as " + emulator->Serial() + " (adb port " +
                         std::to_string(o.adbPort) + ")");
    return emulator;
}

// The report line once a second (unless --quiet), until Ctrl+C or the
// duration.
void ReportUntilStopped(const Options& o, const devsim::DeviceServer& server, const devsim::Scenario& scenario,
                        const devsim::ReplayPlayer* player) {
    // The main thread waits here while the server works. With --quiet the loop still runs, for the
    // stop request and the duration, but prints nothing.
    std::uint64_t started = netio::NowNanoseconds();
    std::uint64_t nextReport = started + 1000000000ull;
    // Starts at zero, so the first report counts everything since the server started.
    devsim::ServerStats last;
    while (!krncli::StopRequested()) {
        netio::SleepMilliseconds(50);
        std::uint64_t now = netio::NowNanoseconds();
        if (o.duration > 0 && static_cast<double>(now - started) / 1e9 >= o.duration) break;
        if (now < nextReport) continue;
        // The time since the last report, which was made at nextReport minus one second; it has to
        // be computed before nextReport moves. Waking 30 ms late gives 1.03 s, so 103 new
        // connections are shown as 100 conn/s.
        double seconds = static_cast<double>(now - nextReport + 1000000000ull) / 1e9;
        nextReport = now + 1000000000ull;
        devsim::ServerStats s = server.Stats();
        if (!o.quiet && player) {
            Line(stdout, ReplayStatus(player->Position()) + "  origin " +
                             (s.anyRequest ? std::to_string(s.lastOrigin) : "-") + "  events " +
                             std::to_string(s.eventsSent) + DroppedNote(s));
        } else if (!o.quiet) {
            char line[256];
            // The events are given twice, first those since the last report and then the total.
            // The optional parts at the end are empty strings when there is nothing to say.
            std::snprintf(line, sizeof line, "[t %7.1f s] %4.0f conn/s  origin %s  events %llu (%llu total)%s%s%s%s",
                          scenario.LocalTime(server.RunningTime()),
                          static_cast<double>(s.connections - last.connections) / seconds,
                          s.anyRequest ? std::to_string(s.lastOrigin).c_str() : "-",
                          static_cast<unsigned long long>(s.eventsSent - last.eventsSent),
                          static_cast<unsigned long long>(s.eventsSent), DroppedNote(s).c_str(),
                          s.badRequests ? ("  bad requests " + std::to_string(s.badRequests)).c_str() : "",
                          o.faults.Any() ? ("  faults" + FaultSummary(s)).c_str() : "", s.paused ? "  PAUSED" : "");
            Line(stdout, line);
        }
        // Taken on every report, printed or not, as the base for the next differences.
        last = s;
    }
}

// Serves the scenario, or the replay `player` plays when there is one,
// until Ctrl+C or the duration; --check only checks the scenario.
int Serve(const Options& o, std::shared_ptr<devsim::ReplayPlayer> player) {
    devsim::Scenario scenario;
    try {
        scenario = o.scenarioFile.empty() ? devsim::DefaultScenario() : devsim::LoadScenarioFile(o.scenarioFile);
    } catch (const devsim::ScenarioError& e) {
        Line(stderr, std::string("korrin-devicesim: scenario refused: ") + e.what());
        return kExitScenario;
    }
    if (o.floorHeightGiven) scenario.floorHeight = o.floorHeight;
    char lengthText[32];
    std::snprintf(lengthText, sizeof lengthText, "%g s, ", scenario.length);
    std::string shape =
        scenario.length > 0 ? lengthText + std::string(scenario.loop ? "looping" : "then held") : std::string("no end");
    if (o.check) {
        Line(stdout, "scenario \"" + scenario.name + "\" is fine (" + shape + ")");
        return 0;
    }

    devsim::ServerOptions options;
    std::string error;
    if (!ParseListen(o.listen, &options.ip, &options.port, &error)) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitUsage;
    }
    options.timeScale = o.timeScale;
    options.startAt = o.startAt;
    options.faults = o.faults;
    if (player) {
        options.source = player;
        options.clock = [player] { return player->Now(); };
        scenario.name = "replay of " + o.replay;
        shape = std::to_string(player->Position().exchanges) + " replies, " + (o.loop ? "looping" : "then held");
    }
    std::string uiIp;
    std::uint16_t uiPort = 0;
    devsim::PlayInfo play{scenario.name, scenario.length, scenario.loop, {}};
    std::string controlIp;
    std::uint16_t controlPort = 0;
    if (!o.controlAddress.empty() &&
        !krnui::ParseUiAddress(o.controlAddress, &controlIp, &controlPort, &error, "--control")) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitUsage;
    }
    if (!o.ui.empty() && !krnui::ParseUiAddress(o.ui, &uiIp, &uiPort, &error)) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitUsage;
    }
    std::vector<Endpoint> endpoints{{"--listen", options.ip, options.port}};
    if (!o.ui.empty()) endpoints.push_back({"--ui", uiIp, uiPort});
    if (!o.controlAddress.empty()) endpoints.push_back({"--control", controlIp, controlPort});
    if (o.adbEmulator && o.adbPort % 2 == 1) {
        // The emulator's console takes the port below its adb port (an even
        // one is refused when the emulator starts).
        endpoints.push_back({"--adb-emulator", "127.0.0.1", o.adbPort});
        endpoints.push_back({"--adb-emulator", "127.0.0.1", static_cast<std::uint16_t>(o.adbPort - 1)});
    }
    error = SharedAddressProblem(endpoints);
    if (!error.empty()) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitUsage;
    }
    if (!o.ui.empty() || !o.controlAddress.empty() || o.stepped) {
        // What the page sets overrides every reply; its playback controls
        // drive the replay, or else the scenario's clock.
        std::shared_ptr<devsim::Playback> playback;
        if (player) {
            playback = std::make_shared<devsim::ReplayPlayback>(player);
            play.length = player->Position().length;
            play.loop = o.loop;
            play.replay = true;
            play.time = [player] { return player->Position().time; };
        } else {
            playback = std::make_shared<devsim::ScenarioClock>(o.startAt, o.timeScale);
        }
        if (o.stepped) {
            // Paused at the very start, not a few microseconds after it.
            playback->Pause();
            playback->Seek(player ? 0 : o.startAt);
        }
        options.control = std::make_shared<devsim::Control>(playback, o.stepped);
    }
    if (!o.quiet) options.log = [](const std::string& text) { Line(stderr, "korrin-devicesim: " + text); };

    krncli::InstallStopHandlers();
    devsim::DeviceServer server(scenario, options);
    if (!server.Start(&error)) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitListen;
    }
    std::unique_ptr<devsim::AdbEmulator> emulator;
    if (o.adbEmulator) {
        emulator = StartAdbEmulator(o, options.ip, server.Port());
        if (!emulator) return kExitListen;
    }
    std::unique_ptr<devsim::ControlServer> controlServer;
    if (!o.controlAddress.empty()) {
        controlServer = std::make_unique<devsim::ControlServer>(server, options.control, play);
        if (!controlServer->Start(controlIp, controlPort, &error)) {
            Line(stderr, "korrin-devicesim: --control: " + error);
            return kExitListen;
        }
        // Said even with --quiet: scripts read the port from it.
        Line(stdout, "korrin-devicesim: control API at " + controlServer->Url() + "api/");
        if (controlIp.rfind("127.", 0) != 0) {
            Line(stdout,
                 "korrin-devicesim: the control API is served beyond loopback: anyone who reaches " +
                     (controlIp == "0.0.0.0" ? std::string("this machine") : controlIp) +
                     " can drive the simulator; a request's Host must name one of: " + controlServer->AllowedHosts());
        }
    }
    std::unique_ptr<devsim::SimulatorPage> page;
    if (!o.ui.empty()) {
        page = std::make_unique<devsim::SimulatorPage>(server, options.control, play);
        if (!page->Start(uiIp, uiPort, &error)) {
            Line(stderr, "korrin-devicesim: " + error);
            return kExitListen;
        }
        // Said even with --quiet: scripts read the port from it.
        Line(stdout, "korrin-devicesim: page at " + page->Url());
        if (uiIp.rfind("127.", 0) != 0) {
            Line(stdout, "korrin-devicesim: the page is served beyond loopback: anyone who reaches " +
                             (uiIp == "0.0.0.0" ? std::string("this machine") : uiIp) +
                             " can drive the simulator; a page's address must name one of: " + page->AllowedHosts());
        }
    }
    if (!o.quiet) {
        Line(stdout, "korrin-devicesim: playing \"" + scenario.name + "\" (" + shape + ") on " + options.ip + ":" +
                         std::to_string(server.Port()) + "; Ctrl+C stops");
        if (options.ip.rfind("127.", 0) != 0) {
            Line(stdout,
                 "korrin-devicesim: listening beyond loopback: anyone who reaches " + options.ip + " can connect");
        }
    }

    ReportUntilStopped(o, server, scenario, player.get());
    if (emulator) emulator->Stop();
    if (controlServer) controlServer->Stop();
    if (page) page->Stop();
    server.Stop();
    if (!o.quiet) {
        devsim::ServerStats s = server.Stats();
        Line(stdout, "korrin-devicesim: stopped after " + std::to_string(s.connections) + " connections, " +
                         std::to_string(s.eventsSent) + " events sent" +
                         (s.eventsDropped ? ", " + std::to_string(s.eventsDropped) + " dropped (no host asked)" : ""));
    }
    return 0;
}

// --replay FILE: serves the recording's replies at their recorded pace.
int RunReplay(const Options& o) {
    krnrec::Recording recording;
    if (!LoadReplayRecording(o, &recording)) return kExitScenario;
    std::shared_ptr<devsim::ReplayPlayer> player;
    // A recording that loaded can still be refused when the player is built from it, so the same
    // error is caught a second time.
    try {
        devsim::ReplayOptions replayOptions;
        replayOptions.loop = o.loop;
        replayOptions.speed = o.speed;
        // Set whether or not --quiet is given, like the warnings from loading.
        replayOptions.warn = [](const std::string& text) { Line(stderr, "korrin-devicesim: warning: " + text); };
        player = std::make_shared<devsim::ReplayPlayer>(recording, o.replay, replayOptions);
    } catch (const krnrec::RecordingError& e) {
        Line(stderr, std::string("korrin-devicesim: recording refused: ") + e.what());
        return kExitScenario;
    }
    // From here a replay shares the whole serving path with a scenario; the non-null player is
    // what tells them apart.
    return Serve(o, std::move(player));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int exitCode = 0;
    if (!ParseCommandLine(argc, argv, o, &exitCode)) return exitCode;

    // Handled first, so printing doesn't depend on the other options making sense together. fputs
    // adds no newline; the text ends with its own.
    if (o.printDefault) {
        std::fputs(devsim::DefaultScenarioText(), stdout);
        return 0;
    }
    // Catches what the options can't check one by one: the sum of the shares, and --pause-at and
    // --pause-for given without each other.
    std::string problem = o.faults.Check();
    if (!problem.empty()) {
        Line(stderr, "korrin-devicesim: " + problem);
        return kExitUsage;
    }
    if (!o.forward.empty()) return RunProxy(o);
    // An export always comes with --replay, so it has to be tested before the plain replay, which
    // would otherwise take it.
    if (!o.replay.empty() && !o.exportScenario.empty()) return RunExport(o);
    if (!o.replay.empty()) return RunReplay(o);
    return Serve(o, nullptr);
}
