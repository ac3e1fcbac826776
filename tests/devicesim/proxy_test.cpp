// The recording proxy in front of the simulator: hosts get the device's
// bytes unchanged, a failing device fails the same way towards the host,
// and the recording holds each exchange as it happened.
#include "devsim_support.h"
#include "netio.h"
#include "proxy.h"
#include "recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

enum class End { Closed, Failed, StillOpen };

struct Seen {
    std::string bytes;
    End end = End::Closed;
};

// One exchange as a host makes it; gives up (and closes) after waitMs.
Seen HostExchange(const std::string& ip, std::uint16_t port, std::int32_t origin, int waitMs = 10000) {
    Seen seen;
    netio::Socket s = netio::Connect(ip, port);
    if (s == netio::kInvalid) {
        seen.end = End::Failed;
        return seen;
    }
    unsigned char request[24] = {0x5B, 0x72, 0x0A, 0x00};
    std::memcpy(request + 4, &origin, 4);
    netio::SendAll(s, request, sizeof request);
    std::uint64_t deadline = netio::NowNanoseconds() + static_cast<std::uint64_t>(waitMs) * 1000000ull;
    char buffer[1024];
    for (;;) {
        if (netio::NowNanoseconds() >= deadline) {
            seen.end = End::StillOpen;
            break;
        }
        if (!netio::WaitReadable(s, 20)) continue;
        long got = netio::Receive(s, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            seen.end = End::Failed;
            break;
        }
        seen.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    netio::Close(s);
    return seen;
}

class Proxy : public testing::Test {
protected:
    void StartDevice(devsim::FaultOptions faults = {}) {
        devsim::ServerOptions options;
        options.clock = [] { return 2.5; };  // the same state in every reply
        options.faults = faults;
        options.faults.plans.hangMs = 0;  // a hanging device holds until the peer closes
        // No events: every reply at one time is the same.
        device = devsimtest::StartOnOwnLoopback(devsim::ParseScenario(R"({"headset": {"battery": 50,
            "pose": {"keyframes": [{"t": 0, "position": [0.1, 0.2, 0.3], "euler": [10, 20, 30]}]}}})",
                                                                      "still"),
                                                options);
        ASSERT_TRUE(device);
    }
    void StartProxy(const std::string& deviceIp, std::uint16_t devicePort) {
        devsim::ProxyOptions options;
        options.ip = netio::RandomLoopbackAddress();
        options.port = 0;
        options.deviceIp = deviceIp;
        options.devicePort = devicePort;
        options.tool = "proxy test";
        options.requestTimeoutMs = 500;
        proxy = std::make_unique<devsim::RecordingProxy>(options);
        std::string error;
        ASSERT_TRUE(proxy->Start("rec.jsonl", &error)) << error;
        ip = options.ip;
    }
    krnrec::Recording Stop() {
        proxy->Stop();
        if (device) device->Stop();
        return krnrec::LoadRecording("rec.jsonl");
    }
    std::unique_ptr<devsim::DeviceServer> device;
    std::unique_ptr<devsim::RecordingProxy> proxy;
    std::string ip;
};

TEST_F(Proxy, HostsGetTheDevicesBytesUnchangedAndTheRecordingHoldsThem) {
    StartDevice();
    StartProxy(device->Address(), device->Port());
    std::string direct = devsimtest::Exchange(device->Address(), device->Port(), 1);
    ASSERT_EQ(direct.size(), sizeof(SimulatorState));
    std::vector<Seen> seen;
    for (std::int32_t origin : {1, 1, 0, -3}) seen.push_back(HostExchange(ip, proxy->Port(), origin));
    krnrec::Recording r = Stop();

    EXPECT_EQ(r.header.source, krnrec::Source::Device);
    EXPECT_EQ(r.header.from, device->Address() + ":8000");
    ASSERT_EQ(r.exchanges.size(), 4u);
    EXPECT_EQ(seen[0].bytes, direct);
    EXPECT_EQ(seen[1].bytes, direct);
    EXPECT_NE(seen[2].bytes, direct) << "origin 0 has other poses";
    const std::int32_t origins[] = {1, 1, 0, -3};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].end, End::Closed);
        EXPECT_EQ(r.exchanges[i].outcome, krnrec::Outcome::Reply);
        EXPECT_EQ(r.exchanges[i].origin, origins[i]);
        EXPECT_TRUE(r.exchanges[i].oddRequest.empty());
        EXPECT_EQ(r.exchanges[i].reply, seen[i].bytes) << i;
        if (i) {
            EXPECT_GE(r.exchanges[i].time, r.exchanges[i - 1].time);
        }
    }
}

struct FaultCase {
    const char* name;
    devsim::FaultOptions faults;
    End end;  // as the host sees it
    krnrec::Outcome outcome;
};

FaultCase Make(const char* name, devsim::FaultKind kind, End end, krnrec::Outcome outcome) {
    FaultCase c{name, {}, end, outcome};
    c.faults.Share(kind) = 1;
    return c;
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ProxyFault : public Proxy, public testing::WithParamInterface<FaultCase> {};

TEST_P(ProxyFault, TheHostSeesTheDevicesFailureAndTheRecordingNamesIt) {
    const FaultCase& c = GetParam();
    StartDevice(c.faults);
    StartProxy(device->Address(), device->Port());
    // Directly, then through the proxy: the same failure.
    Seen direct = HostExchange(device->Address(), device->Port(), 0, 500);
    Seen through = HostExchange(ip, proxy->Port(), 0, 500);
    krnrec::Recording r = Stop();
    EXPECT_EQ(through.end, direct.end);
    EXPECT_LT(through.bytes.size(), sizeof(SimulatorState));
    ASSERT_EQ(r.exchanges.size(), 1u);
    if (direct.end == c.end) {
        EXPECT_EQ(r.exchanges[0].outcome, c.outcome);
    } else {
        // Some stacks (Wine's) report a reset as a plain end of stream;
        // the proxy sees the same and passes that on.
        EXPECT_EQ(c.outcome, krnrec::Outcome::Reset);
        EXPECT_EQ(r.exchanges[0].outcome, krnrec::Outcome::Short);
    }
    EXPECT_EQ(r.exchanges[0].reply, through.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProxyFault,
    testing::Values(Make("reset", devsim::FaultKind::Reset, End::Failed, krnrec::Outcome::Reset),
                    Make("short", devsim::FaultKind::CloseEarly, End::Closed, krnrec::Outcome::Short),
                    Make("silent", devsim::FaultKind::Hang, End::StillOpen, krnrec::Outcome::Silent)),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(Proxy, ARefusingDeviceIsPassedOnAsAFailureBeforeAnyByte) {
    // Nothing listens at this address: connections are refused.
    StartDevice();
    std::string ipOfNobody = device->Address();
    device->Stop();
    device.reset();
    StartProxy(ipOfNobody, 8000);
    Seen seen = HostExchange(ip, proxy->Port(), 7, 2000);
    krnrec::Recording r = Stop();
    // A reset (which some stacks report as a plain end) before any byte.
    EXPECT_NE(seen.end, End::StillOpen);
    EXPECT_TRUE(seen.bytes.empty());
    ASSERT_EQ(r.exchanges.size(), 1u);
    EXPECT_EQ(r.exchanges[0].outcome, krnrec::Outcome::Refused);
    EXPECT_EQ(r.exchanges[0].origin, 7);
}

}  // namespace
