/*
 * Answers HTTP requests that change, read or wait on the simulated device's state.
 * ControlApi::Handle picks a route by path and then by method, and a POST body has to pass
 * ReadBody before its handler looks at it. A control message goes through ApplyControlMessage to
 * the shared Control, and the reply number in the answer is what a script can then give to
 * /api/wait. The wait itself doesn't block: it hands back a callback that checks for delivery or
 * the deadline. ControlServer puts the same ControlApi behind a UiServer of its own, with the page
 * switched off.
 */
#include "control_api.h"

#include "control_messages.h"
#include "netio.h"
#include "ui_page.h"

#include <algorithm>

namespace devsim {

using nlohmann::json;

namespace {

// A wait longer than a minute is a test that has gone wrong.
constexpr long long kMaxWaitMs = 60000;
constexpr long long kDefaultWaitMs = 1000;

krnui::ApiAnswer Answer(unsigned status, const json& body) {
    krnui::ApiAnswer answer;
    answer.status = status;
    // Invalid UTF-8 in a string is replaced here, where the default handler would make dump throw.
    answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return answer;
}

krnui::ApiAnswer Refused(unsigned status, const std::string& error) {
    return Answer(status, {{"ok", false}, {"error", error}});
}

// The body of a POST: JSON, said so by its Content-Type, so that a page of
// another site can't post without a preflight that this server refuses.
bool ReadBody(const krnui::ApiRequest& request, json* body, krnui::ApiAnswer* refusal) {
    if (!krnui::ContentTypeIsJson(request.contentType)) {
        *refusal = Refused(415, "the body must be JSON, sent with \"Content-Type: application/json\"");
        return false;
    }
    std::string error;
    if (!ParseControlText(request.body, body, &error)) {
        *refusal = Refused(400, "the body is " + error);
        return false;
    }
    return true;
}

}  // namespace

json FaultsJson(const ManualFaults& faults) {
    json out = json::object();
    // ManualFaultByName returns a pointer into a struct it may write to, so the const argument is
    // copied first.
    ManualFaults copy = faults;
    for (const std::string& name : ManualFaultNames()) out[name] = *ManualFaultByName(copy, name);
    return out;
}

ControlApi::ControlApi(DeviceServer& server, std::shared_ptr<Control> control, PlayInfo play)
    : server_(server), control_(std::move(control)), play_(std::move(play)) {}

krnui::ApiAnswer ControlApi::Handle(const krnui::ApiRequest& request) {
    struct Route {
        const char* path;
        const char* method;
    };
    static const Route routes[] = {{"/api/control", "POST"}, {"/api/state", "GET"}, {"/api/wait", "POST"}};
    const Route* route = nullptr;
    for (const Route& r : routes)
        if (request.path == r.path) route = &r;
    // The path is checked before the method: an unknown path is a 404, while GET /api/control has
    // a known path and gets a 405.
    if (!route)
        return Refused(
            404, "no such route: " + request.path + " (there are POST /api/control, GET /api/state, POST /api/wait)");
    if (request.method != route->method) return Refused(405, request.path + " takes " + route->method);
    if (request.path == "/api/control") return PostControl(request);
    if (request.path == "/api/wait") return PostWait(request);
    // Only /api/state is left at this point. A route added to the table needs its own test above,
    // or it would answer with the state.
    return Answer(200, State());
}

krnui::ApiAnswer ControlApi::PostControl(const krnui::ApiRequest& request) {
    json message;
    krnui::ApiAnswer refusal;
    if (!ReadBody(request, &message, &refusal)) return refusal;
    ControlOutcome outcome = ApplyControlMessage(message, *control_, Writer::Script);
    if (!outcome.ok) return Refused(400, outcome.error);
    // The version the message produced is turned into a reply number, which the script can pass to
    // /api/wait as "served".
    return Answer(200, {{"ok", true}, {"served", server_.FirstReplyWith(outcome.version)}});
}

krnui::ApiAnswer ControlApi::PostWait(const krnui::ApiRequest& request) {
    json body;
    krnui::ApiAnswer refusal;
    if (!ReadBody(request, &body, &refusal)) return refusal;
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (it.key() != "served" && it.key() != "timeoutMs")
            return Refused(400, "wait: " + it.key() + ": unknown field (known here: served, timeoutMs)");
    }
    // Reads one whole-number field into *value. A negative fallback marks the field as required;
    // otherwise a missing field takes the fallback. On failure it fills the captured refusal and
    // returns false.
    auto whole = [&](const char* name, long long low, long long high, long long fallback, long long* value) {
        auto it = body.find(name);
        if (it == body.end() && fallback >= 0) {
            *value = fallback;
            return true;
        }
        if (it == body.end()) {
            refusal = Refused(400, std::string("wait: ") + name + ": missing");
            return false;
        }
        // An unsigned value is compared as unsigned first, since one above the signed range would
        // change its value in get<long long>.
        bool fits = it->is_number_integer() && !(it->is_number_unsigned() &&
                                                 it->get<unsigned long long>() > static_cast<unsigned long long>(high));
        if (!fits || it->get<long long>() < low || it->get<long long>() > high) {
            refusal = Refused(400, std::string("wait: ") + name + ": must be a whole number from " +
                                       std::to_string(low) + " to " + std::to_string(high));
            return false;
        }
        *value = it->get<long long>();
        return true;
    };
    long long served = 0, timeoutMs = 0;
    if (!whole("served", 1, 1LL << 53, -1, &served) || !whole("timeoutMs", 0, kMaxWaitMs, kDefaultWaitMs, &timeoutMs))
        return refusal;

    std::uint64_t n = static_cast<std::uint64_t>(served);
    std::uint64_t deadline = netio::NowNanoseconds() + static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
    DeviceServer* server = &server_;
    krnui::ApiAnswer answer;
    // The callback runs after this function has returned, so it captures copies and a plain
    // pointer; the DeviceServer has to outlive a pending wait. Returning false means there is no
    // answer yet.
    answer.later = [server, n, deadline, timeoutMs](krnui::ApiAnswer* out) {
        // Delivery is tested before the deadline, so timeoutMs 0 still gets one real check, and a
        // reply that arrived by the last call counts as success.
        if (server->Delivered(n)) {
            *out = Answer(200, {{"ok", true}, {"served", n}});
            return true;
        }
        if (netio::NowNanoseconds() < deadline) return false;
        *out = Refused(408, "wait: no host took reply " + std::to_string(n) + " within " + std::to_string(timeoutMs) +
                                " ms (replies served so far: " + std::to_string(server->Stats().replies) + ")");
        return true;
    };
    return answer;
}

json ControlApi::State() const {
    ServerStats stats = server_.Stats();
    // Before the first request there is no origin to repeat, so the preview uses 0.
    std::int32_t origin = stats.anyRequest ? stats.lastOrigin : 0;
    std::shared_ptr<Playback> playback = control_->GetPlayback();
    double running = playback->Now();
    json state = json::parse(StateJson(server_.Preview(origin), origin));
    state["origin"] = origin;
    state["served"] = stats.replies;
    // The running time can be below zero; it is clamped for the scenario lookup only, and
    // "runningTime" reports it as it is.
    state["time"] = play_.time ? play_.time() : server_.GetScenario().LocalTime(std::max(0.0, running));
    state["runningTime"] = running;
    state["paused"] = playback->Paused();
    state["stepped"] = control_->Stepped();
    state["faults"] = FaultsJson(control_->Faults());
    state["held"] = HeldJson(control_->Held());
    return state;
}

ControlServer::ControlServer(DeviceServer& server, std::shared_ptr<Control> control, PlayInfo play)
    : api_(server, std::move(control), std::move(play)) {}

// Stops the server while api_ still exists, because the request callback reaches it through this
// object.
ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& ip, std::uint16_t port, std::string* error) {
    krnui::UiOptions options;
    options.ip = ip;
    options.port = port;
    options.page = false;
    // The callback holds this pointer, so the ControlServer must stay at its address while the
    // server runs.
    options.api = [this](const krnui::ApiRequest& request) { return api_.Handle(request); };
    ui_ = std::make_unique<krnui::UiServer>(options);
    return ui_->Start(error);
}

void ControlServer::Stop() {
    if (ui_) ui_->Stop();
}

std::string ControlServer::Url() const { return ui_ ? ui_->Url() : std::string(); }

std::string ControlServer::AllowedHosts() const { return ui_ ? ui_->AllowedHosts() : std::string(); }

}  // namespace devsim
