// The simulator as an emulator, through Debian's real adb: the debug
// bridge lists it as a device, forwards to its device-side server, and the
// library's USB start-up reads the simulated state through it (the Windows
// build under Wine through the wrapper adb.exe). Each test runs its own adb
// server on a port of its own and ends it afterwards.
#include "Korrin_Simulator.h"

#include "adb_emulator.h"
#include "devsim_support.h"
#include "test_platform.h"
#include "test_server.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RealAdb : public testing::Test {
protected:
    void SetUp() override {
        const std::string wrapper = KRN_WINE_ADB_DIR;
        if (wrapper.empty()) {
            // The server's keys go to the scratch directory, not the user's.
            krntest::SetEnvironment("HOME", krntest::CurrentDirectory());
        } else {
            krntest::PrependToPath(wrapper);
        }
        unsigned long pid = krntest::ProcessId();
        adbPort_ = static_cast<std::uint16_t>(15037 + pid % 63);
        emulatorPort_ = static_cast<std::uint16_t>(25555 + 2 * (pid % 200));
        krntest::SetEnvironment("ANDROID_ADB_SERVER_PORT", std::to_string(adbPort_));
        if (Adb("version") != 0) {
            // Under CI every tool is there: a missing one is a fault.
            if (krntest::UnderCi()) FAIL() << "no adb to run (CI=true): " << ReadFile("adb.out");
            GTEST_SKIP() << "no adb to run: " << ReadFile("adb.out");
        }
        // Emulators of others on this machine (5555-5585) may be listed
        // too: commands name ours.
        krntest::UnsetEnvironment("ANDROID_SERIAL");
        Adb("kill-server");
        ASSERT_EQ(Adb("start-server"), 0);
        adbStarted_ = true;
    }
    void TearDown() override {
        if (emulator) emulator->Stop();
        if (server) server->Stop();
        if (adbStarted_) Adb("kill-server");
    }
    int Adb(const std::string& arguments) {
        return std::system(("adb -P " + std::to_string(adbPort_) + " " + arguments + " >adb.out 2>&1").c_str());
    }
    void StartEmulator(const devsim::Scenario& scenario, devsim::ServerOptions options) {
        server = devsimtest::StartOnOwnLoopback(scenario, std::move(options));
        ASSERT_TRUE(server);
        devsim::AdbEmulatorOptions adb;
        adb.port = emulatorPort_;
        adb.deviceIp = server->Address();
        adb.devicePort = server->Port();
        adb.adbServerPort = adbPort_;
        emulator = std::make_unique<devsim::AdbEmulator>(adb);
        std::string error;
        ASSERT_TRUE(emulator->Start(&error)) << error;
        serial = emulator->Serial();
        EXPECT_EQ(serial, "emulator-" + std::to_string(emulatorPort_ - 1));
        // Told by the emulator, the server connects to it.
        ASSERT_TRUE(krntest::WaitUntil(
            [&] {
                Adb("devices");
                return ReadFile("adb.out").find(serial + "\tdevice") != std::string::npos;
            },
            30000))
            << ReadFile("adb.out");
    }

    std::unique_ptr<devsim::DeviceServer> server;
    std::unique_ptr<devsim::AdbEmulator> emulator;
    std::string serial;

private:
    std::uint16_t adbPort_ = 0, emulatorPort_ = 0;
    bool adbStarted_ = false;
};

TEST_F(RealAdb, TheLibrarysUsbStartUpReadsTheSimulatedStateThroughAdb) {
    devsim::Scenario scenario = devsim::ParseScenario(R"({
      "headset": {"battery": 66.5, "pose": {"keyframes": [{"t": 0, "position": [0.1, 0.2, -0.3], "euler": [30, 0, 0]}]}},
      "controllers": [{"renderModelName": "through_adb", "buttons": [{"input": 17, "from": 0}]}, {"connected": false}],
      "events": [{"at": 0, "type": 77}]
    })",
                                                      "adb");
    devsim::ServerOptions options;
    options.clock = [] { return 1.0; };
    StartEmulator(scenario, options);

    krntest::CaptureTexts();
    krntest::SetEnvironment("ANDROID_SERIAL", serial);
    ASSERT_EQ(KRN_Init_S(KRN_MODE_USB, nullptr), KRN_INIT_OK);
    EXPECT_NE(ReadFile("usb_dev_info.txt").find(serial + "\tdevice"), std::string::npos);
    SimulatorState expected = devsim::Evaluate(scenario, 1.0, 0);
    EXPECT_EQ(KRN_GetDeviceBatteryPercentage_S(1), 66.5f);
    EXPECT_EQ(KRN_IsDeviceConnected_S(3), 0);
    EXPECT_EQ(KRN_GetInputButtonState_S(2, 17), 1);
    char name[40] = {};
    EXPECT_EQ(KRN_GetParameters_S(2, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name), 11u);
    EXPECT_STREQ(name, "through_adb");
    PoseRecord poses[3];
    KRN_GetSyncPose_S(0, poses, 3);
    EXPECT_EQ(std::memcmp(poses, expected.poses, sizeof poses), 0);
    // Many exchanges, each a stream of its own through the bridge.
    std::uint64_t replies = server->Stats().replies;
    ASSERT_TRUE(krntest::WaitUntil([&] { return server->Stats().replies >= replies + 20; }, 20000));
    EventRecord event;
    ASSERT_EQ(KRN_PollEventQueue_S(&event), 1);
    EXPECT_EQ(event.type, 77);
    EXPECT_EQ(KRN_PollEventQueue_S(&event), 0);
    EXPECT_GE(emulator->Stats().streams, 20u);
    KRN_Quit_S();
    EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", 10000));
    Adb("forward --remove tcp:5000");
}

TEST_F(RealAdb, StreamsToAnythingButTheSimulatorsPortAreRefused) {
    StartEmulator(devsim::DefaultScenario(), {});
    EXPECT_NE(Adb("-s " + serial + " shell true"), 0);
    EXPECT_GE(emulator->Stats().refusedStreams, 1u);
    // The transport stays up for what comes next.
    ASSERT_EQ(Adb("-s " + serial + " forward tcp:5000 tcp:8000"), 0) << ReadFile("adb.out");
    std::string reply = devsimtest::Exchange("127.0.0.1", 5000, 0);
    EXPECT_EQ(reply.size(), sizeof(SimulatorState));
    Adb("forward --remove tcp:5000");
}

}  // namespace
