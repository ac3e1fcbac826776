#include "fake_adb.h"

#include "test_platform.h"

#include <fstream>

namespace krntest {

FakeAdb::FakeAdb() {
    directory_ = CurrentDirectory() + "\\fakebin";
    MakeDirectory(directory_);
    std::ofstream script(directory_ + "\\adb.bat", std::ios::trunc);
    // The `for` line reads the status from its file, so 255 there ends the script with 255. The
    // closing "exit /b 1" is reached only if the file yields no word.
    script << "@echo off\r\n"
              ">>\"%~dp0adb_calls.txt\" echo %*\r\n"
              "if \"%1\"==\"devices\" if exist \"%~dp0devices_first.bat\" call \"%~dp0devices_first.bat\"\r\n"
              "if \"%1\"==\"devices\" (\r\n"
              "  type \"%~dp0devices_stdout.txt\"\r\n"
              "  type \"%~dp0devices_stderr.txt\" 1>&2\r\n"
              ")\r\n"
              "if \"%1\"==\"forward\" if exist \"%~dp0forward_status.txt\" goto forward_fails\r\n"
              "exit /b 0\r\n"
              ":forward_fails\r\n"
              "echo error: cannot bind listener: Address already in use 1>&2\r\n"
              "for /f \"usebackq\" %%s in (\"%~dp0forward_status.txt\") do exit /b %%s\r\n"
              "exit /b 1\r\n";
    script.close();
    SetDeviceList("List of devices attached\n\n");
    PrependToPath(directory_);
}

// A directory in the list file's place: the redirection can't write it and
// the check can't open it for reading.
void FakeAdb::MakeListUnopenable() { MakeDirectory(CurrentDirectory() + "\\usb_dev_info.txt"); }

// "devices" calls this file before printing, so the list waits for the program to end.
void FakeAdb::MakeDevicesRun(const std::string& program, const std::vector<std::string>& arguments) {
    std::ofstream script(directory_ + "\\devices_first.bat", std::ios::trunc);
    script << "\"" << program << "\"";
    for (const std::string& a : arguments) script << " \"" << a << "\"";
    script << "\r\n";
}

}  // namespace krntest
