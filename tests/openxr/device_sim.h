// korrin-devicesim as a child process of a test, on a loopback address of
// its own (port 8000, which the library always uses), so that tests run side
// by side.
#pragma once

#include <cstdint>
#include <string>

namespace krntest {

class DeviceSim {
public:
    // Starts the simulator with a scenario file of tests/openxr/data.
    bool Start(const std::string& scenario);
    void Stop();
    ~DeviceSim() { Stop(); }
    const std::string& Address() const { return address_; }

private:
    std::uintptr_t child_ = 0;
    std::string address_;
};

// tests/openxr/data/<name>.
std::string ScenarioPath(const std::string& name);

}  // namespace krntest
