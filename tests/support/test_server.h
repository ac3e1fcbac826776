// The device-side server for tests, on the shared server core: records every
// request, and answers each exchange from a script of faults.
#pragma once

#include "Korrin_Simulator.h"
#include "netio.h"
#include "sync_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krntest {

// The server core's faults and plans: {fault, bytes, delayMs, hangMs}.
using Fault = devserver::Fault;
using Action = devserver::Plan;

class TestServer {
public:
    using ReplyMaker = std::function<SimulatorState(const SyncRequest& request, std::uint64_t exchange)>;
    using ActionMaker = std::function<Action(std::uint64_t exchange)>;
    // Told of each exchange once its connection is closed: the action taken
    // and whether the whole reply went out.
    using ExchangeObserver = std::function<void(std::uint64_t exchange, const Action& action, bool whole)>;

    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Listens on ip:port (port 0 picks a free one). False when it can't.
    bool Start(const std::string& ip, std::uint16_t port);
    // Listens on `port` at a loopback address of its own (127.x.y.z), so
    // that tests of the fixed port 8000 can run side by side.
    bool StartOnOwnLoopback(std::uint16_t port = 8000);
    // Stops listening (later connects are refused) and ends every exchange.
    void Stop();

    const std::string& Address() const { return core_.Address(); }
    std::uint16_t Port() const { return core_.Port(); }

    // The reply of Fault::None and the others; by default all zero.
    void SetState(const SimulatorState& state);
    // Makes each reply from the request and the exchange's index instead.
    void SetReplyMaker(ReplyMaker maker);
    // Actions taken one per connection, in order; then the default action.
    void Script(std::vector<Action> actions);
    void SetDefault(Action action);
    // Chooses each exchange's action from its index instead of the script
    // and the default (null goes back to them). Called before the reply is
    // made and sent.
    void SetActionMaker(ActionMaker maker);
    void SetExchangeObserver(ExchangeObserver observer);
    // Whether Requests() keeps every request (the default); long runs turn
    // it off so that the server's memory stays flat.
    void KeepRequests(bool keep);
    // Lets every hanging exchange go (its connection is closed).
    void ReleaseHangs() { core_.ReleaseHangs(); }

    std::vector<SyncRequest> Requests() const;
    std::uint64_t Connections() const { return core_.Connections(); }
    std::uint64_t WholeRepliesSent() const { return core_.WholeReplies(); }
    // Connections that delivered a whole request, that is exchanges begun.
    std::uint64_t Exchanges() const { return core_.Exchanges(); }
    // True once `count` connections have been accepted (or false after
    // timeoutMs).
    bool WaitForConnections(std::uint64_t count, int timeoutMs) const;
    // True once an exchange is hanging.
    bool WaitForHang(int timeoutMs) const { return core_.WaitForHang(timeoutMs); }

private:
    bool StartCore(const std::string& ip, std::uint16_t port, bool ownLoopback);
    Action NextAction();

    devserver::SyncServer core_;
    mutable std::mutex mutex_;
    SimulatorState state_{};
    ReplyMaker maker_;
    ActionMaker actionMaker_;
    ExchangeObserver observer_;
    bool keepRequests_ = true;
    std::deque<Action> script_;
    Action default_{};
    std::vector<SyncRequest> requests_;
};

// Polls `condition` every millisecond until it holds or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

}  // namespace krntest
