#include "ui_page.h"

#include "page_state.h"
#include "snapshot_json.h"
#include "ui_server.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace krnmon {

using nlohmann::json;

std::string PageStateJson(const MonitorView& view, double unchangedMs) {
    json state = ViewJson(view);
    state["type"] = "state";
    // Named for what it is: the time since the state read through the
    // library last changed. The monitor can't know a reply's age: a reply
    // that changes nothing looks like none.
    state["stateUnchangedMs"] = std::isfinite(unchangedMs) ? json(unchangedMs) : json(nullptr);
    state["textsTotal"] = view.textsTotal;
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

MonitorPage::MonitorPage(std::string target) : target_(std::move(target)) {}

MonitorPage::~MonitorPage() { Stop(); }

bool MonitorPage::Start(const std::string& ip, std::uint16_t port, std::string* error) {
    krnui::UiOptions options;
    options.ip = ip;
    options.port = port;
    std::string target = target_;
    // The inputs, for the page's plots and inputs line.
    options.hello = [target] {
        return json{{"type", "hello"}, {"tool", "monitor"}, {"target", target}, {"inputs", krnpage::InputsJson()}}
            .dump();
    };
    // The monitor's page only looks: it takes no orders.
    options.onMessage = [](const std::string&) {
        return std::string(R"({"type":"error","message":"the monitor's page is read-only"})");
    };
    ui_ = std::make_unique<krnui::UiServer>(options);
    return ui_->Start(error);
}

void MonitorPage::Stop() {
    if (ui_) ui_->Stop();
}

std::string MonitorPage::Url() const { return ui_ ? ui_->Url() : std::string(); }

std::string MonitorPage::AllowedHosts() const { return ui_ ? ui_->AllowedHosts() : std::string(); }

void MonitorPage::Publish(const MonitorView& view, double unchangedMs) {
    if (ui_ && ui_->PageCount() > 0) ui_->Publish(PageStateJson(view, unchangedMs));
}

}  // namespace krnmon
