// korrin-devicesim: answers the library's sync requests as a device would,
// playing a scenario (a JSON file, or the built-in one).
#include "cli_checks.h"
#include "faults.h"
#include "netio.h"
#include "scenario.h"
#include "server.h"
#include "stop_signal.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Exit codes besides 0 and CLI11's own for bad usage.
constexpr int kExitScenario = 1;
constexpr int kExitUsage = 2;
constexpr int kExitListen = 3;

std::mutex outputMutex;

void Line(std::FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> guard(outputMutex);
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

bool IsDottedQuad(const std::string& text) {
    int parts = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t dot = text.find('.', at);
        std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return parts == 4;
}

bool ParseListen(const std::string& text, std::string* ip, std::uint16_t* port, std::string* error) {
    std::size_t colon = text.rfind(':');
    *ip = colon == std::string::npos ? text : text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string digits = text.substr(colon + 1);
        char* end = nullptr;
        unsigned long value = std::strtoul(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || value > 65535) {
            *error = "--listen: not a port: \"" + digits + "\"";
            return false;
        }
        *port = static_cast<std::uint16_t>(value);
    }
    // "localhost" is what people type; host names are otherwise not looked
    // up, so that the address listened on is the one the user sees.
    if (ip->empty() || *ip == "localhost") *ip = "127.0.0.1";
    if (!IsDottedQuad(*ip)) {
        *error = "--listen: \"" + *ip + "\" is not an IPv4 address (four numbers 0 to 255 with dots, or localhost)";
        return false;
    }
    return true;
}

std::string FaultSummary(const devsim::ServerStats& s) {
    using devsim::FaultKind;
    std::string out;
    for (FaultKind k : {FaultKind::Hang, FaultKind::Reset, FaultKind::CloseEarly, FaultKind::Pieces}) {
        out += std::string(" ") + devsim::FaultName(k) + " " + std::to_string(s.faults[static_cast<int>(k)]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"korrin-devicesim: a device-side server for the Korrin Simulator library. It answers every sync "
                 "request with the state of a simulated headset and two controllers, played from a scenario."};
    std::string scenarioFile;
    std::string listen = "127.0.0.1:8000";
    double duration = 0;
    double timeScale = 1;
    double startAt = 0;
    double floorHeight = 0;
    bool quiet = false, check = false, printDefault = false;
    devsim::FaultOptions faults;

    // Same parsing on both OSes: "/path" is a file name, not an option.
    app.allow_windows_style_options(false);
    app.add_option("scenario,-s,--scenario", scenarioFile, "Scenario file (JSON); without one the built-in scenario plays");
    app.add_option("--listen", listen, "Address and port to listen on (port 0 picks a free one); beyond loopback only when named here")
        ->default_str("127.0.0.1:8000");
    app.add_option("--duration", duration, "Stop by itself after this many seconds (0: run until Ctrl+C)")
        ->check(krncli::AtLeast(0));
    auto* floorOption = app.add_option("--floor-height", floorHeight, "Metres by which origin 1 lifts positions (overrides the scenario's floorHeight)");
    app.add_option("--time-scale", timeScale, "Scenario seconds per second")->check(krncli::Above(0))->default_str("1");
    app.add_option("--start-at", startAt, "Scenario time at the start, seconds")->check(krncli::AtLeast(0))->default_str("0");
    app.add_flag("-q,--quiet", quiet, "No report once a second and no notes about refused exchanges");
    app.add_flag("--check", check, "Only check the scenario, report and exit");
    app.add_flag("--print-default", printDefault, "Print the built-in scenario as JSON and exit");

    auto* f = app.add_option_group("Fault injection", "Shares are 0 to 1 of the exchanges; decisions are repeatable under --seed");
    f->add_option("--fault-hang", faults.hang, "Share of exchanges that get no reply: the connection is held, then closed");
    f->add_option("--fault-reset", faults.reset, "Share of exchanges that the server resets instead of replying");
    f->add_option("--fault-close-early", faults.closeEarly, "Share of exchanges closed after part of the reply (0 to 727 bytes)");
    f->add_option("--fault-pieces", faults.pieces, "Share of replies sent in small pieces (1 to 64 bytes) with pauses");
    f->add_option("--hang-ms", faults.hangMs, "How long a hanging exchange holds the connection; 0 until the peer closes")->default_str("1000");
    f->add_option("--piece-delay-ms", faults.pieceDelayMs, "Pause between the pieces of a reply")->default_str("1");
    f->add_option("--pause-at", faults.pauseAt, "Seconds after the start at which the server stops answering")->check(krncli::AtLeast(0));
    f->add_option("--pause-for", faults.pauseFor, "How many seconds the pause lasts")->check(krncli::Above(0));
    f->add_option("--seed", faults.seed, "Seed of the fault decisions")->default_str("1");

    krncli::AddVersionFlag(app, "korrin-devicesim");
    CLI11_PARSE(app, argc, argv);

    if (printDefault) {
        std::fputs(devsim::DefaultScenarioText(), stdout);
        return 0;
    }
    std::string problem = faults.Check();
    if (!problem.empty()) {
        Line(stderr, "korrin-devicesim: " + problem);
        return kExitUsage;
    }

    devsim::Scenario scenario;
    try {
        scenario = scenarioFile.empty() ? devsim::DefaultScenario() : devsim::LoadScenarioFile(scenarioFile);
    } catch (const devsim::ScenarioError& e) {
        Line(stderr, std::string("korrin-devicesim: scenario refused: ") + e.what());
        return kExitScenario;
    }
    if (floorOption->count() > 0) scenario.floorHeight = floorHeight;
    char lengthText[32];
    std::snprintf(lengthText, sizeof lengthText, "%g s, ", scenario.length);
    std::string shape = scenario.length > 0 ? lengthText + std::string(scenario.loop ? "looping" : "then held")
                                            : std::string("no end");
    if (check) {
        Line(stdout, "scenario \"" + scenario.name + "\" is fine (" + shape + ")");
        return 0;
    }

    devsim::ServerOptions options;
    std::string error;
    if (!ParseListen(listen, &options.ip, &options.port, &error)) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitUsage;
    }
    options.timeScale = timeScale;
    options.startAt = startAt;
    options.faults = faults;
    if (!quiet) options.log = [](const std::string& text) { Line(stderr, "korrin-devicesim: " + text); };

    devsim::InstallStopHandlers();
    devsim::DeviceServer server(scenario, options);
    if (!server.Start(&error)) {
        Line(stderr, "korrin-devicesim: " + error);
        return kExitListen;
    }
    if (!quiet) {
        Line(stdout, "korrin-devicesim: playing \"" + scenario.name + "\" (" + shape + ") on " + options.ip + ":" +
                         std::to_string(server.Port()) + "; Ctrl+C stops");
        if (options.ip.rfind("127.", 0) != 0) {
            Line(stdout, "korrin-devicesim: listening beyond loopback: anyone who reaches " + options.ip + " can connect");
        }
    }

    std::uint64_t started = netio::NowNanoseconds();
    std::uint64_t nextReport = started + 1000000000ull;
    devsim::ServerStats last;
    while (!devsim::StopRequested()) {
        netio::SleepMilliseconds(50);
        std::uint64_t now = netio::NowNanoseconds();
        if (duration > 0 && static_cast<double>(now - started) / 1e9 >= duration) break;
        if (now < nextReport) continue;
        double seconds = static_cast<double>(now - nextReport + 1000000000ull) / 1e9;
        nextReport = now + 1000000000ull;
        devsim::ServerStats s = server.Stats();
        if (!quiet) {
            char line[256];
            std::snprintf(line, sizeof line, "[t %7.1f s] %4.0f conn/s  origin %s  events %llu (%llu total)%s%s%s",
                          scenario.LocalTime(server.RunningTime()), static_cast<double>(s.connections - last.connections) / seconds,
                          s.anyRequest ? std::to_string(s.lastOrigin).c_str() : "-",
                          static_cast<unsigned long long>(s.eventsSent - last.eventsSent),
                          static_cast<unsigned long long>(s.eventsSent),
                          s.badRequests ? ("  bad requests " + std::to_string(s.badRequests)).c_str() : "",
                          faults.Any() ? ("  faults" + FaultSummary(s)).c_str() : "", s.paused ? "  PAUSED" : "");
            Line(stdout, line);
        }
        last = s;
    }
    server.Stop();
    if (!quiet) {
        devsim::ServerStats s = server.Stats();
        Line(stdout, "korrin-devicesim: stopped after " + std::to_string(s.connections) + " connections, " +
                         std::to_string(s.eventsSent) + " events sent");
    }
    return 0;
}
