#include "device_sim.h"

#include "test_platform.h"

#include <chrono>
#include <thread>

namespace krntest {

std::string ScenarioPath(const std::string& name) { return std::string(KRNXR_TEST_DATA) + "/" + name; }

bool DeviceSim::Start(const std::string& scenario) {
    // 127.21.x.y from the process id: tests of other processes use other
    // addresses; one taken all the same makes the simulator exit, and the
    // next is tried.
    unsigned long pid = ProcessId();
    for (unsigned long attempt = 0; attempt < 8; ++attempt) {
        unsigned long n = pid * 8 + attempt;
        address_ = "127.21." + std::to_string((n / 254) % 256) + "." + std::to_string(n % 254 + 1);
        child_ = StartInheritingChild(OwnDirectory() + "/korrin-devicesim" + ExecutableSuffix(),
                                      {"-q", "--listen", address_ + ":8000", scenario});
        if (child_ == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (ChildRunning(child_)) return true;
        EndChild(child_);
        child_ = 0;
    }
    return false;
}

void DeviceSim::Stop() {
    if (child_ != 0) EndChild(child_);
    child_ = 0;
}

}  // namespace krntest
