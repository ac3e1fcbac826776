// The simulator's browser page: what it is shown (the replies served, as
// JSON), its control messages (control_messages.h) and, beside it, the HTTP
// control API (control_api.h).
#pragma once

#include "control.h"
#include "control_api.h"
#include "control_messages.h"
#include "server.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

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
    // Both on the publisher thread only.
    void SampleReplies(const ServerStats& stats, std::uint64_t now);
    void Publish(const ServerStats& stats, std::uint64_t now);
    std::string Hello() const;

    DeviceServer& server_;
    std::shared_ptr<Control> control_;
    PlayInfo play_;
    ControlApi api_;
    std::unique_ptr<krnui::UiServer> ui_;
    std::thread publisher_;
    std::atomic<bool> stopping_{false};
    // The publisher's samples of the replies count, (time, replies), over
    // the last kRateWindowNs: taken whether or not a page is open, so that
    // a page opened while a host fetches shows its rate at once.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> replySamples_;
};

}  // namespace devsim
