// A stand-in for the debug bridge: a script found first along the search
// path (adb.bat on Windows, a shell script elsewhere) that prints a device
// list the test chooses and logs every command line it is given.
#pragma once

#include <string>
#include <vector>

namespace krntest {

class FakeAdb {
public:
    // Writes the stand-in into <current directory>/fakebin and puts that
    // directory first on the search path.
    FakeAdb();
    // What "adb devices" prints on its standard output and error.
    void SetDeviceList(const std::string& standardOutput, const std::string& standardError = "");
    // Makes the device-list file impossible to open after "adb devices".
    void MakeListUnopenable();
    // Makes "adb devices" run `program` with `arguments` and wait for it
    // before it prints anything (a wedged bridge, with a process of its own).
    void MakeDevicesRun(const std::string& program, const std::vector<std::string>& arguments);
    // Makes "adb forward" end with `status` (a taken port, several devices
    // and no serial: the real one says why and ends with 1).
    void SetForwardExitStatus(int status);
    // The argument lines the stand-in was called with, in order.
    std::vector<std::string> Calls() const;
    const std::string& Directory() const { return directory_; }

private:
    std::string directory_;
};

// Captured output of a real "adb devices" with no device attached, as a fresh
// daemon prints it: the start-up lines go to the standard error.
inline constexpr const char* kRealAdbNoDeviceStdout = "List of devices attached\n\n";
inline constexpr const char* kRealAdbDaemonStderr =
    "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";

}  // namespace krntest
