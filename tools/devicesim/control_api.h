// The simulator's HTTP control API, for tests and scripts that drive the
// simulated device while a host runs against it:
//
//   POST /api/control  one control message -> {"ok":true,"served":N}
//   GET  /api/state    the state served now, in the monitor's JSON shape
//   POST /api/wait     {"served":N,"timeoutMs":T} -> once a host has reply N
//
// It is served by `--control [IP:]PORT` on its own, and beside the page by
// `--ui`, on the page server (its Host and Origin checks, its limits).
#pragma once

#include "control.h"
#include "server.h"
#include "ui_server.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace devsim {

// What the page and the API say about the play: its name and length, and
// where in it the play is (empty: the scenario's own time of the running
// time).
struct PlayInfo {
    std::string name;
    double length = 0;  // 0: no end
    bool loop = true;
    std::function<double()> time;
    bool replay = false;  // a recording, not a scenario
};

// The faults switched on by hand, {"hang": bool, ...}.
nlohmann::json FaultsJson(const ManualFaults& faults);

class ControlApi {
public:
    ControlApi(DeviceServer& server, std::shared_ptr<Control> control, PlayInfo play);
    // One request under /api/, on the page server's thread.
    krnui::ApiAnswer Handle(const krnui::ApiRequest& request);
    // What GET /api/state answers.
    nlohmann::json State() const;

private:
    krnui::ApiAnswer PostControl(const krnui::ApiRequest& request);
    krnui::ApiAnswer PostWait(const krnui::ApiRequest& request);

    DeviceServer& server_;
    std::shared_ptr<Control> control_;
    PlayInfo play_;
};

// --control [IP:]PORT: the API alone on a port of its own.
class ControlServer {
public:
    ControlServer(DeviceServer& server, std::shared_ptr<Control> control, PlayInfo play);
    ~ControlServer();
    bool Start(const std::string& ip, std::uint16_t port, std::string* error);
    void Stop();
    // "http://IP:PORT/"
    std::string Url() const;
    // The hosts a request's Host header may name (UiServer::AllowedHosts).
    std::string AllowedHosts() const;

private:
    ControlApi api_;
    std::unique_ptr<krnui::UiServer> ui_;
};

}  // namespace devsim
