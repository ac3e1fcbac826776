/*
 * Answers sync requests with replies and faults that a test chooses, on top of the shared server
 * core. StartCore gives the core two callbacks: one records the request, picks the action and
 * fills the reply, the other tells the observer how the exchange ended. Settings and recorded
 * requests are guarded by mutex_, so a test may change or read them while exchanges run. The
 * callbacks use this object, so the destructor stops the core first.
 */
#include "test_server.h"

#include <chrono>
#include <cstring>

namespace krntest {

TestServer::TestServer() { netio::Startup(); }

TestServer::~TestServer() { Stop(); }

bool TestServer::StartCore(const std::string& ip, std::uint16_t port, bool ownLoopback) {
    devserver::ServerOptions options;
    options.ip = ip;
    options.port = port;
    // Tests hold connections without a request on purpose (a backlog filled
    // by hand, a host that stalls); the exchange waits as long as it lasts.
    options.requestTimeoutMs = 0;
    auto respond = [this](const SyncRequest& request, std::uint64_t exchange, SimulatorState* reply) {
        ReplyMaker maker;
        ActionMaker actionMaker;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (keepRequests_) requests_.push_back(request);
            *reply = state_;
            // The makers are copied under the lock and called after it, so they may call this
            // server's setters without a deadlock. What they set counts from the next exchange,
            // except for the script and default, which are read later.
            maker = maker_;
            actionMaker = actionMaker_;
        }
        // NextAction locks mutex_ itself, and a std::mutex can't be taken twice by one thread, so
        // the guarded block must end before this. With an action maker set, the script is not used
        // up.
        Action action = actionMaker ? actionMaker(exchange) : NextAction();
        if (maker) *reply = maker(request, exchange);
        return action;
    };
    auto finish = [this](std::uint64_t exchange, const SyncRequest&, const SimulatorState&, const Action& action,
                         bool whole) {
        ExchangeObserver observer;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Copied for the same reason: the observer runs without the lock.
            observer = observer_;
        }
        if (observer) observer(exchange, action, whole);
    };
    std::string error;
    return ownLoopback ? core_.StartOnOwnLoopback(options, respond, finish, &error)
                       : core_.Start(options, respond, finish, &error);
}

bool TestServer::Start(const std::string& ip, std::uint16_t port) { return StartCore(ip, port, false); }

bool TestServer::StartOnOwnLoopback(std::uint16_t port) { return StartCore("", port, true); }

void TestServer::Stop() { core_.Stop(); }

void TestServer::SetState(const SimulatorState& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = state;
}

void TestServer::SetReplyMaker(ReplyMaker maker) {
    std::lock_guard<std::mutex> guard(mutex_);
    maker_ = std::move(maker);
}

void TestServer::Script(std::vector<Action> actions) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Replaces what is left of an earlier script instead of adding to it.
    script_.assign(actions.begin(), actions.end());
}

void TestServer::SetDefault(Action action) {
    std::lock_guard<std::mutex> guard(mutex_);
    default_ = action;
}

void TestServer::SetActionMaker(ActionMaker maker) {
    std::lock_guard<std::mutex> guard(mutex_);
    actionMaker_ = std::move(maker);
}

void TestServer::SetExchangeObserver(ExchangeObserver observer) {
    std::lock_guard<std::mutex> guard(mutex_);
    observer_ = std::move(observer);
}

void TestServer::KeepRequests(bool keep) {
    std::lock_guard<std::mutex> guard(mutex_);
    keepRequests_ = keep;
}

std::vector<SyncRequest> TestServer::Requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool TestServer::WaitForConnections(std::uint64_t count, int timeoutMs) const {
    return WaitUntil([&] { return Connections() >= count; }, timeoutMs);
}

Action TestServer::NextAction() {
    std::lock_guard<std::mutex> guard(mutex_);
    // With a script of A, B and the default D, successive calls give A, B, D, D. Taking the entry
    // under the lock keeps two exchanges from getting the same one.
    if (script_.empty()) return default_;
    Action action = script_.front();
    script_.pop_front();
    return action;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The condition comes before the deadline check, so it is tried at least once, even with a
        // timeout of 0, and once more after the last sleep.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace krntest
