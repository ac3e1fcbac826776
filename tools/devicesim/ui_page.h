// The simulator's browser page: what it is shown (the replies served, as
// JSON), its control messages (control_messages.h) and, beside it, the HTTP
// control API (control_api.h).
#pragma once

#include "control.h"
#include "control_api.h"
#include "control_messages.h"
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

// The page's view of a reply: the same shape as the monitor's JSON of what
// it read through the library, so that one page draws both.
std::string StateJson(const SimulatorState& reply, std::int32_t origin);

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
    ControlApi api_;
    std::unique_ptr<krnui::UiServer> ui_;
    std::thread publisher_;
    std::atomic<bool> stopping_{false};
    std::uint64_t lastRepliesCount_ = 0;
    std::uint64_t rateMark_ = 0;
    double replyRate_ = 0;
};

}  // namespace devsim
