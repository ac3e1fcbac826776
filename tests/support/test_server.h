// An in-process device-side server for tests: listens on a loopback port,
// records every request, and answers each connection from a script.
#pragma once

#include "Korrin_Simulator.h"
#include "netio.h"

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

enum class Behaviour {
    Reply,              // the whole reply, then close
    ReplyInPieces,      // the reply in pieces of `bytes`, `delayMs` apart
    CutAfter,           // the first `bytes` of the reply, then close
    CloseWithoutReply,  // read the request, close with no bytes
    Reset,              // read the request, then reset while the peer waits in its receive
    Hang,               // read the request, then wait until released or the peer closes
};

struct Action {
    Behaviour behaviour = Behaviour::Reply;
    std::size_t bytes = 0;
    unsigned delayMs = 0;
};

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

    const std::string& Address() const { return address_; }
    std::uint16_t Port() const { return port_; }

    // The reply of Behaviour::Reply and the others; by default all zero.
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
    void ReleaseHangs();

    std::vector<SyncRequest> Requests() const;
    std::uint64_t Connections() const { return connections_.load(); }
    std::uint64_t WholeRepliesSent() const { return wholeReplies_.load(); }
    // Connections that delivered a whole request, that is exchanges begun.
    std::uint64_t Exchanges() const;
    // True once `count` connections have been accepted (or false after
    // timeoutMs).
    bool WaitForConnections(std::uint64_t count, int timeoutMs) const;
    // True once an exchange is hanging.
    bool WaitForHang(int timeoutMs) const;

private:
    void AcceptLoop();
    void Serve(netio::Socket connection);
    Action NextAction();

    std::string address_;
    std::uint16_t port_ = 0;
    netio::Socket listener_ = netio::kInvalid;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SimulatorState state_{};
    ReplyMaker maker_;
    ActionMaker actionMaker_;
    ExchangeObserver observer_;
    bool keepRequests_ = true;
    std::uint64_t exchanges_ = 0;
    std::deque<Action> script_;
    Action default_{};
    std::vector<SyncRequest> requests_;
    std::uint64_t releaseGeneration_ = 0;
    int hanging_ = 0;
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> wholeReplies_{0};
};

// Polls `condition` every millisecond until it holds or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

}  // namespace krntest
