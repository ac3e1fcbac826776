// The simulator's browser page: what the page may ask (checked, then applied
// to the live control) and what it is shown (the replies served, as JSON).
#pragma once

#include "control.h"
#include "server.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace krnui {
class UiServer;
}

namespace devsim {

// One message from the page: a JSON object with a "type" and an optional
// numeric "id". Every field is checked for type and range before anything
// changes; the answer is {"type":"ack",...} or {"type":"error","message":...}
// (both carry the id when one was given). A message that fails a check
// changes nothing.
std::string HandleControlMessage(const std::string& text, Control& control);

// The page's view of a reply: the same shape as the monitor's JSON of what
// it read through the library, so that one page draws both.
std::string StateJson(const SimulatorState& reply, std::int32_t origin);

// What the page says about the play: its name and length, and where in it
// the play is (empty: the scenario's own time of the running time).
struct PlayInfo {
    std::string name;
    double length = 0;  // 0: no end
    bool loop = true;
    std::function<double()> time;
    bool replay = false;  // a recording, not a scenario
};

class SimulatorPage {
public:
    SimulatorPage(DeviceServer& server, std::shared_ptr<Control> control, PlayInfo play);
    ~SimulatorPage();
    bool Start(const std::string& ip, std::uint16_t port, std::string* error);
    void Stop();
    std::string Url() const;
    // The hosts a page's address may name (UiServer::AllowedHosts).
    std::string AllowedHosts() const;

private:
    void Publish();
    std::string Hello() const;

    DeviceServer& server_;
    std::shared_ptr<Control> control_;
    PlayInfo play_;
    std::unique_ptr<krnui::UiServer> ui_;
    std::thread publisher_;
    std::atomic<bool> stopping_{false};
    std::uint64_t lastRepliesCount_ = 0;
    std::uint64_t rateMark_ = 0;
    double replyRate_ = 0;
};

}  // namespace devsim
