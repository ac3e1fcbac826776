// Page action to reply: how long a change sent by the simulator's page (a
// WebSocket message) takes to be returned by the library to a host, against
// the library's own cycle (the interval between applied replies) measured in
// the same run. Everything runs in this process: the simulator's server and
// its page server, the library's session, and a WebSocket client in place of
// the browser.
//
//   krn_ui_latency_bench [ACTIONS]      (default 1000, at least 10)
#include "Korrin_Simulator.h"
#include "cli_checks.h"
#include "control.h"
#include "netio.h"
#include "server.h"
#include "ui_page.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

double Ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// Interval between replies the library applied, seen as changes of the
// moving headset pose (the default scenario moves it every cycle).
std::vector<double> CycleIntervals(double seconds) {
    std::vector<double> intervals;
    PoseRecord last[3] = {}, now[3] = {};
    KRN_GetSyncPose_S(0, last, 3);
    std::uint64_t end = netio::NowNanoseconds() + static_cast<std::uint64_t>(seconds * 1e9);
    std::uint64_t mark = 0;
    while (netio::NowNanoseconds() < end) {
        KRN_GetSyncPose_S(0, now, 3);
        if (std::memcmp(now[0].poseMatrix, last[0].poseMatrix, sizeof now[0].poseMatrix) != 0) {
            std::uint64_t t = netio::NowNanoseconds();
            if (mark) intervals.push_back(Ms(t - mark));
            mark = t;
            last[0] = now[0];
        }
    }
    return intervals;
}

}  // namespace

int main(int argc, char** argv) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;

    int actions = 1000;
    CLI::App app{
        "krn_ui_latency_bench: how long a change sent by the simulator's page takes to reach a host "
        "through the library, against the library's own cycle measured in the same run (docs/WEB.md)."};
    app.add_option("actions", actions, "button presses and releases to time (default 1000)")
        ->type_name("ACTIONS")
        ->check(krncli::AtLeast(10));
    int exitCode = 0;
    if (!krncli::Parse(app, "krn_ui_latency_bench", argc, argv, &exitCode)) return exitCode;
    netio::Startup();
    std::string ip = netio::RandomLoopbackAddress();

    devsim::ServerOptions options;
    options.ip = ip;
    options.port = 8000;
    options.control = std::make_shared<devsim::Control>(std::make_shared<devsim::ScenarioClock>(0, 1));
    devsim::DeviceServer server(devsim::DefaultScenario(), options);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "can't start the simulator on %s: %s\n", ip.c_str(), error.c_str());
        return 1;
    }
    devsim::Scenario scenario = server.GetScenario();
    devsim::SimulatorPage page(server, options.control, {scenario.name, scenario.length, scenario.loop, {}});
    if (!page.Start(ip, 0, &error)) {
        std::fprintf(stderr, "can't serve the page: %s\n", error.c_str());
        return 1;
    }
    if (KRN_Init_S(KRN_MODE_NETWORK, ip.c_str()) != KRN_INIT_OK) {
        std::fprintf(stderr, "the library did not start against %s\n", ip.c_str());
        return 1;
    }

    std::string url = page.Url();
    std::string port = url.substr(url.rfind(':') + 1);
    port.pop_back();  // the trailing '/'
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve(ip, port));
    ws.next_layer().set_option(tcp::no_delay(true));  // as a browser does
    ws.handshake(ip + ":" + port, "/ws");
    beast::flat_buffer buffer;

    // The baseline: the library's cycle, now, on this machine.
    std::vector<double> cycle = CycleIntervals(3.0);

    // Button 5 of controller 0, which the scenario never presses, held
    // pressed and released in turn; the next action waits a random part of
    // a cycle so that actions fall anywhere in the cycle.
    std::vector<double> toLibrary, toApplied, heldToLibrary;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pauseUs(0, 7000);
    for (int k = 0; k < actions; ++k) {
        std::uint8_t want = (k % 2 == 0) ? 1 : 0;
        std::string message =
            "{\"type\":\"button\",\"device\":\"controller0\",\"input\":5,\"value\":" + std::to_string(want) +
            ",\"id\":" + std::to_string(k + 1) + "}";
        std::uint64_t version = options.control->Version();
        std::uint64_t start = netio::NowNanoseconds();
        ws.write(boost::asio::buffer(message));
        std::uint64_t seen = 0, applied = 0;
        while (netio::NowNanoseconds() - start < 2000000000ull) {
            // Polled every 20 us rather than in a tight loop, so that the
            // watching does not compete for the locks it watches.
            std::uint64_t until = netio::NowNanoseconds() + 20000;
            while (netio::NowNanoseconds() < until) {}
            if (!applied && options.control->Version() != version) applied = netio::NowNanoseconds();
            if (KRN_GetInputButtonState_S(KRN_DEVICE_CONTROLLER_0, 5) == want) {
                seen = netio::NowNanoseconds();
                break;
            }
        }
        if (!seen) {
            std::fprintf(stderr, "action %d never reached the library\n", k);
            return 1;
        }
        toLibrary.push_back(Ms(seen - start));
        if (applied) {
            toApplied.push_back(Ms(applied - start));
            heldToLibrary.push_back(Ms(seen - applied));
        }
        // The ack (state messages may come first), so that nothing piles up.
        for (;;) {
            buffer.clear();
            ws.read(buffer);
            std::string text = beast::buffers_to_string(buffer.data());
            if (text.find("\"type\":\"ack\"") != std::string::npos ||
                text.find("\"type\":\"error\"") != std::string::npos)
                break;
        }
        netio::SleepMilliseconds(static_cast<unsigned>(pauseUs(random) / 1000));
    }
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
    KRN_Quit_S();
    page.Stop();
    server.Stop();

    double cycleP50 = Quantile(cycle, 0.5), cycleP99 = Quantile(cycle, 0.99);
    double p50 = Quantile(toLibrary, 0.5), p99 = Quantile(toLibrary, 0.99), worst = Quantile(toLibrary, 1.0);
    std::printf("| figure | value | baseline | ratio | goal | met |\n|---|---|---|---|---|---|\n");
    std::printf(
        "| page action to library read, p50 (%d actions) | %.3f ms | one cycle p50 %.3f ms | %.3f | <= one cycle | %s "
        "|\n",
        actions, p50, cycleP50, p50 / cycleP50, p50 <= cycleP50 ? "yes" : "no");
    std::printf("| page action to library read, p99 | %.3f ms | one cycle p99 %.3f ms | %.3f | <= one cycle | %s |\n",
                p99, cycleP99, p99 / cycleP99, p99 <= cycleP99 ? "yes" : "no");
    std::printf("| page action to library read, max | %.3f ms | one cycle max %.3f ms | %.3f | - | - |\n", worst,
                Quantile(cycle, 1.0), worst / Quantile(cycle, 1.0));
    std::printf("| of which page action to the change held by the simulator, p50 | %.3f ms | - | - | - | - |\n",
                Quantile(toApplied, 0.5));
    std::printf("| of which page action to the change held by the simulator, p99 | %.3f ms | - | - | - | - |\n",
                Quantile(toApplied, 0.99));
    // The rest is the wait for the library's next exchange, up to a whole
    // cycle, and that exchange.
    std::printf("| of which the change held to the library read, p50 | %.3f ms | - | - | - | - |\n",
                Quantile(heldToLibrary, 0.5));
    std::printf("| of which the change held to the library read, p99 | %.3f ms | - | - | - | - |\n",
                Quantile(heldToLibrary, 0.99));
    return 0;
}
