// USB sessions in a host that takes its children's statuses for itself: one
// that ignores SIGCHLD (the kernel reaps every child then, and waitpid
// answers ECHILD) and one whose handler reaps every child. A failed "adb
// forward" is still result 4 with its exit code, and a made one still
// connects. Before the shell reported the status on a pipe of the
// library's own, the status was lost there and taken as 0: start-up
// connected to whatever answered at 127.0.0.1:5000 and returned 0.
#include "Korrin_Simulator.h"

#include "fake_adb.h"
#include "session_support.h"
#include "states.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ostream>
#include <sys/wait.h>

namespace {

using namespace sessiontest;

void ReapEveryChild(int) {
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
    errno = saved;
}

struct ReapingHost {
    const char* name;
    void (*handler)(int);
};

std::ostream& operator<<(std::ostream& out, const ReapingHost& host) { return out << host.name; }

class ReapingHostForward : public testing::TestWithParam<ReapingHost> {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = GetParam().handler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &action, &previous_), 0);
    }
    void TearDown() override { sigaction(SIGCHLD, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

TEST_P(ReapingHostForward, AFailedForwardIsResultFourWithItsExitCode) {
    krntest::CaptureTexts();
    krntest::FakeAdb adb;
    adb.SetDeviceList("List of devices attached\n1WMHH8B1C20542\tdevice\n\n");
    adb.SetForwardExitStatus(1);
    krntest::TestServer other;
    ASSERT_TRUE(other.Start("127.0.0.1", 5000));
    other.SetState(krntest::MakeState(31));

    EXPECT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_NO_REPLY);
    EXPECT_EQ(krntest::Texts(), (std::vector<std::string>{"adb forward failed with exit code 1\n"}));
    EXPECT_EQ(other.Connections(), 0u);

    // The made forward still passes.
    adb.SetForwardExitStatus(0);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_OK);
    EXPECT_GT(other.Connections(), 0u);
    KRN_Quit_S();
}

INSTANTIATE_TEST_SUITE_P(Host, ReapingHostForward,
                         testing::Values(ReapingHost{"IgnoresSigchld", SIG_IGN},
                                         ReapingHost{"ReapsEveryChild", ReapEveryChild}),
                         [](const testing::TestParamInfo<ReapingHost>& info) { return std::string(info.param.name); });

}  // namespace
