// gtest main for tests that drive the library: every test process works in a
// scratch directory of its own, since the library writes its device-list file
// and log into the current directory.
#include "netio.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    krntest::FailOnCrash();
    testing::InitGoogleTest(&argc, argv);
    // The test process holds the network layer for its whole life, as a
    // host with sockets of its own does: the library's start-ups and
    // clean-ups then never take the count to zero under the test's servers.
    netio::Startup();
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string base = krntest::TempDirectory() + "/krn-tests";
    krntest::MakeDirectory(base);
    std::string scratch = base + "/" + std::to_string(krntest::ProcessId()) + "-" + std::to_string(stamp);
    if (!krntest::MakeDirectory(scratch) || !krntest::ChangeDirectory(scratch)) {
        std::fprintf(stderr, "cannot make scratch directory %s\n", scratch.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
