#include "device_server.h"

#include "bench_os.h"
#include "harness.h"

#include <cmath>
#include <cstring>

namespace bench {

namespace {

constexpr std::uint16_t kNetworkPort = 8000;

// A plausible device state; only the stamps and the poses change from reply
// to reply.
SimulatorState DeviceState() {
    SimulatorState state{};
    for (auto& pose : state.poses) {
        // The multiples of 5 below 16 are 0, 5, 10 and 15, the diagonal of a 4x4 matrix, so each
        // pose is the identity.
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
    // Each device turns about +y and sways along x, a little more with
    // each reply (about 1 rad/s and 0.5 m/s at a reply every 6 ms): the
    // OpenXR runtime then predicts with velocities that are not zero, as it
    // does for a head or hand in motion.
    double angle = 0.006 * sequence, sway = 0.5 * std::sin(0.006 * sequence);
    for (auto& pose : state.poses) {
        std::memcpy(pose.leadingBytes, &sendTime, sizeof sendTime);
        std::memcpy(pose.leadingBytes + 8, &sequence, sizeof sequence);
        float* m = pose.poseMatrix;
        m[0] = m[10] = static_cast<float>(std::cos(angle));
        m[2] = static_cast<float>(std::sin(angle));
        m[8] = -m[2];
        m[3] = static_cast<float>(sway);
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
    // Published after the value is written: a reader that takes this count with acquire also sees
    // the values recorded before it.
    count_.store(at + 1, std::memory_order_release);
}

std::vector<std::uint64_t> ValueLog::Values() const {
    std::vector<std::uint64_t> out;
    // A window longer than the ring keeps its newest 65536 values: from 10 to 70000 it starts at
    // 4464, not 10.
    std::size_t begin = end_ - begin_ > kCapacity ? end_ - kCapacity : begin_;
    for (std::size_t i = begin; i < end_; ++i) out.push_back(values_[i % kCapacity]);
    return out;
}

DeviceServer::DeviceServer() : state_(DeviceState()) { netio::Startup(); }

DeviceServer::~DeviceServer() { Stop(); }

bool DeviceServer::Start() {
    devserver::ServerOptions options;
    options.port = kNetworkPort;
    // Both clients close first, abortively, so no TIME_WAIT piles up here
    // over hundreds of thousands of exchanges.
    options.peerClosesFirst = true;
    // Without a role the server's thread would count as the library's, whose role is the default
    // 0.
    options.onThreadStart = [] { SetThreadRole(Role::Harness); };
    auto respond = [this](const SyncRequest& request, std::uint64_t, SimulatorState* reply) {
        return Respond(request, reply);
    };
    auto finish = [this](std::uint64_t, const SyncRequest& request, const SimulatorState& reply, const devserver::Plan&,
                         bool whole) {
        if (!whole) return;
        bool baseline = request.reserved[0] == kBaselineTag;
        (baseline ? baselineSends_ : librarySends_).Record(SendTimeOf(reply.poses[0]));
    };
    std::string error;
    return core_.StartOnOwnLoopback(options, respond, finish, &error);
}

void DeviceServer::Stop() { core_.Stop(); }

// One connection at a time, on the server's thread: an exchange is a few
// tens of microseconds against a 6 ms pause, so the two clients seldom meet,
// and when they do both wait alike.
devserver::Plan DeviceServer::Respond(const SyncRequest& request, SimulatorState* reply) {
    bool baseline = request.reserved[0] == kBaselineTag;
    // Returns before the sequence and the one-shot event are touched, so a hung request uses up
    // neither.
    if (!baseline && mode_.load() == Mode::Hang) return {devserver::Fault::Hang, 0, 0, 0};
    for (auto& pose : state_.poses) pose.originModel = request.originModel;
    // A baseline request stops at the first test, so it can't use up the one-shot flag meant for
    // the library; exchange clears that flag as it reads it.
    bool event = !baseline && (eventNext_.exchange(false) || eventEvery_.load());
    state_.eventPending = event ? 1 : 0;
    state_.event.type = event ? 42 : 0;
    std::uint32_t sequence = baseline ? ++baselineSequence_ : ++librarySequence_;
    // Stamped last, just before the core sends it.
    Stamp(state_, sequence, Now());
    *reply = state_;
    return {};
}

BareClient::BareClient(std::string address) : address_(std::move(address)) { netio::Startup(); }

BareClient::~BareClient() { Stop(); }

void BareClient::Start() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { Run(); });
    while (cpuClock_.load() == 0) netio::SleepMilliseconds(1);
}

void BareClient::Stop() {
    // The loop looks at this only between exchanges, so the join may wait out a pause and an
    // exchange.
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
    // The loop's pause, on a timer kept as the loop keeps its own.
    netio::Pause pause;
    while (running_.load()) {
        pause.Start(6);
        pause.Wait();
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
            // Raised after the stamp is stored, so whoever sees the new count finds this stamp or
            // a later one.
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
    // Taken before the reset, so the time covers connect, send and receive but not the close.
    std::uint64_t end = Now();
    netio::Reset(socket);
    return ok ? static_cast<double>(end - begin) : -1;
}

}  // namespace bench
