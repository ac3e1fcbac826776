#include "device_server.h"

#include "bench_os.h"
#include "harness.h"

#include <cstring>

namespace bench {

namespace {

constexpr std::uint16_t kNetworkPort = 8000;
constexpr int kPeerCloseWaitMs = 2000;

// A plausible device state; only the stamps change from reply to reply.
SimulatorState DeviceState() {
    SimulatorState state{};
    for (auto& pose : state.poses) {
        for (int i = 0; i < 16; ++i) pose.poseMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    }
    state.headset = DeviceStatus{1, {0, 0, 0}, 6, 0.8f};
    const char* names[2] = {"korrin_controller_left", "korrin_controller_right"};
    for (int c = 0; c < 2; ++c) {
        ControllerState& controller = state.controllers[c];
        controller.status = DeviceStatus{1, {0, 0, 0}, 6, 0.6f};
        controller.pressed[0] = 1;
        controller.touched[0] = 1;
        controller.axes[0] = AxisValue{0.25f, -0.5f};
        std::strncpy(controller.renderModelName, names[c], sizeof controller.renderModelName);
    }
    return state;
}

void Stamp(SimulatorState& state, std::uint32_t sequence, std::uint64_t sendTime) {
    for (auto& pose : state.poses) {
        std::memcpy(pose.leadingBytes, &sendTime, sizeof sendTime);
        std::memcpy(pose.leadingBytes + 8, &sequence, sizeof sequence);
    }
}

}  // namespace

std::uint64_t SendTimeOf(const PoseRecord& pose) {
    std::uint64_t time;
    std::memcpy(&time, pose.leadingBytes, sizeof time);
    return time;
}

std::uint32_t SequenceOf(const PoseRecord& pose) {
    std::uint32_t sequence;
    std::memcpy(&sequence, pose.leadingBytes + 8, sizeof sequence);
    return sequence;
}

void ValueLog::Record(std::uint64_t value) {
    std::size_t at = count_.load(std::memory_order_relaxed);
    values_[at % kCapacity] = value;
    count_.store(at + 1, std::memory_order_release);
}

std::vector<std::uint64_t> ValueLog::Values() const {
    std::vector<std::uint64_t> out;
    std::size_t begin = end_ - begin_ > kCapacity ? end_ - kCapacity : begin_;
    for (std::size_t i = begin; i < end_; ++i) out.push_back(values_[i % kCapacity]);
    return out;
}

DeviceServer::DeviceServer() : reply_(DeviceState()) { netio::Startup(); }

DeviceServer::~DeviceServer() { Stop(); }

bool DeviceServer::Start() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::string ip = netio::RandomLoopbackAddress();
        std::string error;
        listener_ = netio::Listen(ip, kNetworkPort, 128, &error);
        if (listener_ == netio::kInvalid) continue;
        address_ = ip;
        stopping_ = false;
        thread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }
    return false;
}

void DeviceServer::Stop() {
    if (listener_ == netio::kInvalid) return;
    stopping_ = true;
    netio::ShutdownBoth(listener_);
    netio::Close(listener_);
    if (thread_.joinable()) thread_.join();
    listener_ = netio::kInvalid;
}

void DeviceServer::AcceptLoop() {
    SetThreadRole(Role::Harness);
    while (!stopping_) {
        netio::Socket connection = netio::Accept(listener_);
        if (connection == netio::kInvalid) break;
        if (stopping_) {
            netio::Close(connection);
            break;
        }
        // One connection at a time, served on this thread: an exchange is a
        // few tens of microseconds against a 6 ms pause, so the two clients
        // seldom meet, and when they do both wait alike.
        Serve(connection);
    }
}

void DeviceServer::AwaitPeerClose(netio::Socket connection, bool indefinitely) {
    std::uint64_t deadline = Now() + static_cast<std::uint64_t>(kPeerCloseWaitMs) * 1000000u;
    while (!stopping_) {
        if (netio::WaitReadable(connection, 20)) {
            char sink[64];
            if (netio::Receive(connection, sink, sizeof sink) <= 0) return;
            continue;
        }
        if (!indefinitely && Now() > deadline) return;
    }
}

void DeviceServer::Serve(netio::Socket connection) {
    SyncRequest request{};
    if (!netio::ReceiveAll(connection, &request, sizeof request)) {
        netio::Close(connection);
        return;
    }
    bool baseline = request.reserved[0] == kBaselineTag;
    if (!baseline && mode_.load() == Mode::Hang) {
        hanging_.store(true);
        AwaitPeerClose(connection, true);
        hanging_.store(false);
        netio::Close(connection);
        return;
    }

    for (auto& pose : reply_.poses) pose.originModel = request.originModel;
    bool event = !baseline && (eventNext_.exchange(false) || eventEvery_.load());
    reply_.eventPending = event ? 1 : 0;
    reply_.event.type = event ? 42 : 0;
    std::uint32_t sequence = baseline ? ++baselineSequence_ : ++librarySequence_;
    std::uint64_t sendTime = Now();
    Stamp(reply_, sequence, sendTime);
    if (netio::SendAll(connection, &reply_, sizeof reply_)) {
        (baseline ? baselineSends_ : librarySends_).Record(sendTime);
    }
    // Both clients close first, abortively, so no TIME_WAIT piles up here
    // over hundreds of thousands of exchanges.
    AwaitPeerClose(connection, false);
    netio::Close(connection);
}

BareClient::BareClient(std::string address) : address_(std::move(address)) { netio::Startup(); }

BareClient::~BareClient() { Stop(); }

void BareClient::Start() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { Run(); });
    while (cpuClock_.load() == 0) netio::SleepMilliseconds(1);
}

void BareClient::Stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

namespace {

SyncRequest BaselineRequest() {
    SyncRequest request{};
    const std::uint8_t prefix[4] = {0x5B, 0x72, 0x0A, 0x00};
    std::memcpy(request.requestPrefix, prefix, sizeof prefix);
    request.reserved[0] = kBaselineTag;
    return request;
}

}  // namespace

void BareClient::Run() {
    SetThreadRole(Role::Baseline);
    cpuClock_.store(CaptureThreadCpuClock());
    const SyncRequest request = BaselineRequest();
    SimulatorState reply{};
    while (running_.load()) {
        netio::SleepMilliseconds(6);
        netio::Socket socket = netio::Connect(address_, kNetworkPort);
        if (socket == netio::kInvalid) {
            ++failures_;
            continue;
        }
        bool ok = netio::SendAll(socket, &request, sizeof request) && netio::ReceiveAll(socket, &reply, sizeof reply);
        if (ok) {
            // What the library does when it applies a reply: keep it where
            // readers find it, then close.
            latestSendTime_.store(SendTimeOf(reply.poses[0]));
            ++replies_;
        } else {
            ++failures_;
        }
        netio::Reset(socket);
    }
}

double BareClient::OneExchange(const std::string& address) {
    const SyncRequest request = BaselineRequest();
    SimulatorState reply{};
    std::uint64_t begin = Now();
    netio::Socket socket = netio::Connect(address, kNetworkPort);
    if (socket == netio::kInvalid) return -1;
    bool ok = netio::SendAll(socket, &request, sizeof request) && netio::ReceiveAll(socket, &reply, sizeof reply);
    std::uint64_t end = Now();
    netio::Reset(socket);
    return ok ? static_cast<double>(end - begin) : -1;
}

}  // namespace bench
