#include "fake_adb.h"

#include "test_platform.h"

#include <fstream>
#include <sys/stat.h>

namespace krntest {

FakeAdb::FakeAdb() {
    directory_ = CurrentDirectory() + "/fakebin";
    MakeDirectory(directory_);
    std::ofstream script(directory_ + "/adb", std::ios::trunc);
    script << "#!/bin/sh\n"
              "here=$(dirname \"$0\")\n"
              "echo \"$*\" >> \"$here/adb_calls.txt\"\n"
              "if [ \"$1\" = devices ] && [ -f \"$here/devices_first.sh\" ]; then . \"$here/devices_first.sh\"; fi\n"
              "if [ \"$1\" = devices ]; then\n"
              "  cat \"$here/devices_stdout.txt\"\n"
              "  cat \"$here/devices_stderr.txt\" >&2\n"
              "  if [ -f \"$here/unopenable\" ]; then rm -f usb_dev_info.txt; fi\n"
              "fi\n"
              "if [ \"$1\" = forward ] && [ -f \"$here/forward_status.txt\" ]; then\n"
              "  echo 'error: cannot bind listener: Address already in use' >&2\n"
              "  exit \"$(cat \"$here/forward_status.txt\")\"\n"
              "fi\n"
              "exit 0\n";
    // Closed before use, so that the whole text is on disk when the script first runs.
    script.close();
    chmod((directory_ + "/adb").c_str(), 0755);
    // The script prints this file at every "devices" call, so it needs contents from the start.
    SetDeviceList("List of devices attached\n\n");
    PrependToPath(directory_);
}

// The script only checks that this marker exists; it then deletes the list file from the current
// directory after printing.
void FakeAdb::MakeListUnopenable() { std::ofstream(directory_ + "/unopenable") << "1"; }

void FakeAdb::MakeDevicesRun(const std::string& program, const std::vector<std::string>& arguments) {
    std::ofstream script(directory_ + "/devices_first.sh", std::ios::trunc);
    script << "'" << program << "'";
    for (const std::string& a : arguments) script << " '" << a << "'";
    script << "\n";
}

}  // namespace krntest
