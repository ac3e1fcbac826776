// The device port when the process has no descriptor left (a flood on the
// page server of the same process, say): the server's reserved descriptor
// still takes a waiting exchange and comes back after each, an idle
// connection holding it makes room, and with none left at all the server
// waits for one without spinning. POSIX: it lowers this test process's
// descriptor limit.
#include "netio.h"
#include "sync_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace {

double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Takes every free descriptor of the process (under a low limit).
std::vector<int> TakeEveryDescriptor() {
    std::vector<int> held;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    EXPECT_TRUE(errno == EMFILE) << std::strerror(errno);
    return held;
}

// A connection to the server that lands in its backlog; -1 on failure.
int ConnectTo(const devserver::SyncServer& server) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    inet_pton(AF_INET, server.Address().c_str(), &address.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Sends a request and waits (boundedly) for the whole reply.
bool ExchangeOn(int s) {
    SyncRequest request{};
    const unsigned char prefix[4] = {0x5B, 0x72, 0x0A, 0x00};
    std::memcpy(request.requestPrefix, prefix, sizeof prefix);
    if (send(s, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
    timeval wait{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return netio::ReceiveAll(static_cast<netio::Socket>(s), std::vector<char>(sizeof(SimulatorState)).data(),
                             sizeof(SimulatorState));
}

void TakeBack(std::vector<int>* held) {
    std::vector<int> more = TakeEveryDescriptor();
    held->insert(held->end(), more.begin(), more.end());
}

void Free(std::vector<int>* held, std::size_t count) {
    for (std::size_t k = 0; k < count && !held->empty(); ++k) {
        close(held->back());
        held->pop_back();
    }
}

bool WaitFor(const std::function<bool()>& condition) {
    for (int k = 0; k < 1000 && !condition(); ++k) netio::SleepMilliseconds(10);
    return condition();
}

TEST(DeviceServerDescriptors, TheDevicePortAnswersWithNoDescriptorLeftAndWaitsWithoutSpinning) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit low = limit;
    low.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    devserver::SyncServer server;
    devserver::ServerOptions options;
    options.port = 0;
    options.requestTimeoutMs = 0;
    std::string error;
    ASSERT_TRUE(server.StartOnOwnLoopback(options, nullptr, nullptr, &error)) << error;

    // One descriptor left, and the client takes it: the server has none
    // for the connection but the one it keeps in reserve, and it keeps that
    // one again as it closes the connection: exchange after exchange.
    std::vector<int> held = TakeEveryDescriptor();
    ASSERT_FALSE(held.empty());
    for (int k = 0; k < 3; ++k) {
        Free(&held, 1);
        int client = ConnectTo(server);
        ASSERT_GE(client, 0);
        EXPECT_TRUE(ExchangeOn(client)) << "the reserved descriptor takes exchange " << k;
        close(client);
        TakeBack(&held);
    }
    EXPECT_EQ(server.Exchanges(), 3u);

    // A connection that sends nothing holds the reserve: the next one, with
    // no descriptor for it, closes that one to make room.
    Free(&held, 1);
    int idle = ConnectTo(server);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(WaitFor([&] { return server.Connections() == 4; }));
    Free(&held, 1);
    int client = ConnectTo(server);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(ExchangeOn(client)) << "the idle connection made room";
    char byte;
    EXPECT_EQ(recv(idle, &byte, 1, 0), 0) << "the idle connection was closed";
    close(client);
    close(idle);
    server.Stop();
    EXPECT_EQ(server.Exchanges(), 4u);
    TakeBack(&held);

    // A server that could keep no reserve, with no connection to make room:
    // the connection waits in the backlog, and the server's thread must not
    // spin on the accept that keeps failing.
    Free(&held, 1);
    devserver::SyncServer starved;
    ASSERT_TRUE(starved.StartOnOwnLoopback(options, nullptr, nullptr, &error)) << error;
    TakeBack(&held);
    Free(&held, 1);
    client = ConnectTo(starved);
    ASSERT_GE(client, 0);
    double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = Seconds(CLOCK_MONOTONIC);
    netio::SleepMilliseconds(1000);
    double share = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / (Seconds(CLOCK_MONOTONIC) - wall0);
    // A busy loop takes the whole core; the back-off's wake-ups a sliver.
    EXPECT_LT(share, 0.3) << "CPU share of one core while the accept fails";
    EXPECT_EQ(starved.Connections(), 0u);

    // A descriptor comes free: the waiting exchange is served.
    Free(&held, 1);
    EXPECT_TRUE(ExchangeOn(client)) << "served once a descriptor came free";
    close(client);
    for (int fd : held) close(fd);
    starved.Stop();
    EXPECT_EQ(starved.Exchanges(), 1u);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
