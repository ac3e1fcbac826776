#include "test_server.h"


#include <chrono>
#include <cstring>

namespace krntest {

TestServer::TestServer() { netio::Startup(); }

TestServer::~TestServer() { Stop(); }

bool TestServer::Start(const std::string& ip, std::uint16_t port) {
    std::string error;
    listener_ = netio::Listen(ip, port, 64, &error);
    if (listener_ == netio::kInvalid) return false;
    address_ = ip;
    port_ = netio::LocalPort(listener_);
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

bool TestServer::StartOnOwnLoopback(std::uint16_t port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (Start(netio::RandomLoopbackAddress(), port)) return true;
    }
    return false;
}

void TestServer::Stop() {
    if (listener_ == netio::kInvalid) return;
    stopping_ = true;
    netio::ShutdownBoth(listener_);
    netio::Close(listener_);
    ReleaseHangs();
    if (acceptThread_.joinable()) acceptThread_.join();
    listener_ = netio::kInvalid;
}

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

std::uint64_t TestServer::Exchanges() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return exchanges_;
}

void TestServer::ReleaseHangs() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++releaseGeneration_;
    changed_.notify_all();
}

std::vector<SyncRequest> TestServer::Requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool TestServer::WaitForConnections(std::uint64_t count, int timeoutMs) const {
    return WaitUntil([&] { return connections_.load() >= count; }, timeoutMs);
}

bool TestServer::WaitForHang(int timeoutMs) const {
    return WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(mutex_);
            return hanging_ > 0;
        },
        timeoutMs);
}

Action TestServer::NextAction() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (script_.empty()) return default_;
    Action action = script_.front();
    script_.pop_front();
    return action;
}

void TestServer::AcceptLoop() {
    while (!stopping_) {
        netio::Socket connection = netio::Accept(listener_);
        if (connection == netio::kInvalid) break;
        if (stopping_) {
            netio::Close(connection);
            break;
        }
        ++connections_;
        Serve(connection);
    }
}

void TestServer::Serve(netio::Socket connection) {
    SyncRequest request{};
    if (!netio::ReceiveAll(connection, &request, sizeof request)) {
        netio::Close(connection);
        return;
    }
    SimulatorState reply;
    std::uint64_t exchange;
    ReplyMaker maker;
    ActionMaker actionMaker;
    ExchangeObserver observer;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (keepRequests_) requests_.push_back(request);
        exchange = exchanges_++;
        reply = state_;
        maker = maker_;
        actionMaker = actionMaker_;
        observer = observer_;
    }
    Action action = actionMaker ? actionMaker(exchange) : NextAction();
    if (maker) reply = maker(request, exchange);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reply);

    bool whole = false;
    switch (action.behaviour) {
        // A reply is counted just before its last bytes go out (and uncounted
        // if that send fails): the peer may take them and go on before this
        // thread runs again, and a test that checks the count right after its
        // start-up returned must already see it.
        case Behaviour::Reply:
            ++wholeReplies_;
            whole = netio::SendAll(connection, bytes, sizeof reply);
            if (!whole) --wholeReplies_;
            break;
        case Behaviour::ReplyInPieces: {
            std::size_t piece = action.bytes == 0 ? 1 : action.bytes;
            bool ok = true;
            for (std::size_t at = 0; at < sizeof reply && ok; at += piece) {
                std::size_t length = std::min(piece, sizeof reply - at);
                bool last = at + length == sizeof reply;
                if (last) ++wholeReplies_;
                ok = netio::SendAll(connection, bytes + at, length);
                if (last && !ok) --wholeReplies_;
                if (action.delayMs > 0 && at + length < sizeof reply) netio::SleepMilliseconds(action.delayMs);
            }
            whole = ok;
            break;
        }
        case Behaviour::CutAfter:
            netio::SendAll(connection, bytes, std::min(action.bytes, sizeof reply));
            if (action.delayMs > 0) netio::SleepMilliseconds(action.delayMs);
            break;
        case Behaviour::CloseWithoutReply:
            break;
        case Behaviour::Reset:
            // The peer must already wait in its receive: a reset that arrives
            // before it is sometimes reported as a clean end of stream.
            netio::SleepMilliseconds(action.delayMs == 0 ? 30 : action.delayMs);
            netio::Reset(connection);
            if (observer) observer(exchange, action, false);
            return;
        case Behaviour::Hang: {
            std::unique_lock<std::mutex> guard(mutex_);
            std::uint64_t generation = releaseGeneration_;
            ++hanging_;
            changed_.notify_all();
            while (releaseGeneration_ == generation && !stopping_) {
                guard.unlock();
                bool readable = netio::WaitReadable(connection, 5);
                if (readable) {
                    char probe;
                    if (netio::Receive(connection, &probe, 1) <= 0) {
                        guard.lock();
                        break;  // the peer closed: nothing left to hang on
                    }
                }
                guard.lock();
            }
            --hanging_;
            break;
        }
    }
    netio::Close(connection);
    if (observer) observer(exchange, action, whole);
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace krntest
