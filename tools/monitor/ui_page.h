// The monitor's browser page: the same 3D view as the simulator's, read-only,
// of what this host reads through the library, with live plots.
#pragma once

#include "model.h"

#include <memory>
#include <string>

namespace krnui {
class UiServer;
}

namespace krnmon {

// The page's state: the monitor's JSON of the sample, plus the rates, the
// latest events and texts.
std::string PageStateJson(const MonitorView& view, double unchangedMs);

class MonitorPage {
public:
    explicit MonitorPage(std::string target);
    ~MonitorPage();
    bool Start(const std::string& ip, std::uint16_t port, std::string* error);
    void Stop();
    std::string Url() const;
    // The hosts a page's address may name (UiServer::AllowedHosts).
    std::string AllowedHosts() const;
    // About 60 times a second from the monitor's loop; cheap when no page
    // is open.
    void Publish(const MonitorView& view, double unchangedMs);

private:
    std::string target_;
    std::unique_ptr<krnui::UiServer> ui_;
};

}  // namespace krnmon
